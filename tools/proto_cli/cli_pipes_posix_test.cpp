// What one command prints, another reads: commands joined by a shell pipe.
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

const std::string kTool = KORVANE_PROTO_EXE;
const std::string kSeed = std::string(KORVANE_FIXTURES_DIR) + "/keys/lt-202612.seed.hex";
// The cases compare verify's output with this text byte for byte, so a reordered member or added
// space would fail them.
const std::string kPayload =
    R"({"kid":"lt-202612","jti":"j1","did":"d1","nonce":"n0","chn":"release","lbld":18,"cver":"1.0","cbld":3,"csha":"aa","mfp":"bb","iat":100,"exp":200})";

// A pipeline's status is that of its last command, so the cases see verify's exit code rather than
// sign's. If the shell cannot be run, the expectation records the failure and an empty result is
// returned.
korvane::testing::ProcessResult shell(const std::string& script) {
  auto r = korvane::testing::run_process("/bin/sh", {"-c", script});
  EXPECT_TRUE(r) << r.error();
  return r ? *r : korvane::testing::ProcessResult{};
}

TEST(CliPipes, ASignedTicketPipedIntoVerifyReadsBack) {
  TempDir tmp;
  write_file(tmp / "p.json", kPayload);
  const auto pub = shell(kTool + " device-key pubkey --seed-file " + kSeed);
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  // pubkey ends its output with a line feed; left in, it would split the shell command built
  // below.
  const std::string key = "lt-202612=" + pub.out.substr(0, pub.out.size() - 1);
  const std::string sign = kTool + " ticket sign --seed-file " + kSeed + " --payload " + (tmp / "p.json").string();
  // The final "-" makes verify read the token from the pipe.
  const std::string verify = kTool + " ticket verify --key " + key + " -";
  const struct {
    const char* what;
    std::string script;
    int exit_code;
    std::string out;
  } cases[] = {
      {"as printed", sign + " | " + verify, 0, kPayload + "\n"},
      {"with a carriage return", sign + " | sed 's/$/\\r/' | " + verify, 0, kPayload + "\n"},
      {"without a line feed", sign + " | tr -d '\\n' | " + verify, 0, kPayload + "\n"},
      // Only one line feed goes; a second is part of the token.
      {"with two line feeds", "{ " + sign + "; echo; } | " + verify, 1, ""},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, as all rows share the same two expectations.
    SCOPED_TRACE(c.what);
    const auto r = shell(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace korvane::proto_cli
