// The tool's shared conventions, through the real executable.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "proto_cli_test_support.hpp"
#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

using test::run_tool;

TEST(ProtoCli, UsageErrorsExitTwoWithOneLineOnStderr) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"no-such-command"}, {"--bogus"}}) {
    const auto r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("usage: korvane-proto"), std::string::npos) << r.err;
  }
}

TEST(ProtoCli, HelpListsUsageAndExitsZero) {
  const auto r = run_tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("usage:"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST(ProtoCliSupport, ControlCharactersStayOnOneLine) {
  EXPECT_EQ(one_line("unknown key id: a\nb\x01\x7f" "c\xc3\xa9"), "unknown key id: a\\u000ab\\u0001\\u007fc\xc3\xa9");
  // C1 controls too (U+009B introduces a terminal's control sequence); the
  // characters around them stay.
  EXPECT_EQ(one_line("a\xc2\x9b" "31mb\xc2\x80\xc2\x9f\xc2\xa0\xc2"), "a\\u009b31mb\\u0080\\u009f\xc2\xa0\xc2");
}

TEST(ProtoCliSupport, OptionsAndPositionalsInAnyOrder) {
  const std::string_view known[] = {"--key", "--now"};
  const std::string_view flags[] = {"--dry"};
  auto s = scan({"T", "--key", "a=1", "--dry", "--key", "b=2", "--", "--now"}, known, flags);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->all("--key"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(s->has_flag("--dry"));
  EXPECT_EQ(s->positional, (std::vector<std::string>{"T", "--now"}));
  EXPECT_EQ(scan({"--other", "x"}, known).error(), "unknown option --other");
  EXPECT_EQ(scan({"--key"}, known).error(), "option --key needs a value");
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_i64("+1"));
  EXPECT_FALSE(parse_i64("1x"));
  EXPECT_FALSE(parse_i64("9223372036854775808"));
}

}  // namespace
}  // namespace korvane::proto_cli
