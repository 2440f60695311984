// SPDX-License-Identifier: Apache-2.0
// What one command prints, another reads: commands joined by a shell pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

const std::string kTool = KORVANE_PROTO_EXE;
const std::string kSeed = std::string(KORVANE_BINARY_DIR) + "/testing/keys/lt-202612.seed.hex";  // owner-only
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

// Seed files under the publisher's rule: a regular file, owner-only; standard
// input stays open to a pipe.
TEST(CliSeedFiles, ASeedFileOthersMayAccessOrAFifoIsRefused) {
  TempDir tmp;
  write_file(tmp / "p.json", kPayload);
  const std::string seed = (tmp / "lt.seed").string();
  write_file(seed, korvane::testing::read_file(kSeed));
  const std::string sign = kTool + " ticket sign --payload " + (tmp / "p.json").string() + " --seed-file ";
  for (const mode_t mode : {0644, 0640, 0620, 0602}) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    SCOPED_TRACE(text);
    ::chmod(seed.c_str(), mode);
    for (const std::string& line : {sign + seed, kTool + " device-key pubkey --seed-file " + seed}) {
      const auto r = shell(line);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "io error: " + seed + ": its group or others may access it (mode " + text +
                           "); make it owner-only with chmod 600 " + seed + "\n");
    }
  }
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const auto fifo = shell(sign + (tmp / "fifo").string());
  EXPECT_EQ(fifo.exit_code, 1);
  EXPECT_EQ(fifo.err, "io error: " + (tmp / "fifo").string() + ": not a regular file (a FIFO)\n");
  ::chmod(seed.c_str(), 0600);
  EXPECT_EQ(shell(sign + seed).exit_code, 0);
  EXPECT_EQ(shell(sign + "- < " + seed).exit_code, 0);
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
