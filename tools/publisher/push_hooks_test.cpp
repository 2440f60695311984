// SPDX-License-Identifier: Apache-2.0
// The test build's hooks of push (never in the shipped tool):
//   KORVANE_PUBLISH_TEST_KILL_BEFORE_UPLOAD=N  ends the process hard before the
//                                              N-th upload, as a kill would
//   KORVANE_PUBLISH_TEST_PAUSE=POINT:DIR       at POINT ("upload-N", "head-check",
//                                              "head-write", "exit") creates DIR/paused and
//                                              waits (at most 60 s, or until a stop
//                                              request) for DIR/go
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "push_internal.hpp"

namespace korvane::publisher::push_hooks {
namespace {

void pause_at(std::string_view point) {
  const char* v = std::getenv("KORVANE_PUBLISH_TEST_PAUSE");
  if (v == nullptr) return;
  const std::string spec(v);
  const auto colon = spec.find(':');
  if (colon == std::string::npos || spec.substr(0, colon) != point) return;
  const std::filesystem::path dir = spec.substr(colon + 1);
  std::error_code ec;
  // The file holds the process id where the system names it (/proc/self), for a
  // test that looks into the paused process.
  const std::string pid = std::filesystem::read_symlink("/proc/self", ec).string();
  if (std::FILE* f = std::fopen((dir / "paused").string().c_str(), "w")) {
    std::fputs(pid.c_str(), f);
    std::fclose(f);
  }
  for (int i = 0; i < 3000 && !push_stop_requested() && !std::filesystem::exists(dir / "go", ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

void before_upload(std::size_t n) {
  if (const char* v = std::getenv("KORVANE_PUBLISH_TEST_KILL_BEFORE_UPLOAD"); v && std::strtoul(v, nullptr, 10) == n)
    std::_Exit(137);
  pause_at("upload-" + std::to_string(n));
}

void at(Point point) {
  switch (point) {
    case Point::HeadCheck: return pause_at("head-check");
    case Point::HeadWrite: return pause_at("head-write");
    case Point::Exit: return pause_at("exit");
  }
}

}  // namespace korvane::publisher::push_hooks
