#pragma once
// Captures what the logger writes to standard output during a test, so log
// lines can be checked as the user would see them.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"

namespace ks::testing {

// Call before the first log line of the process.
inline void init_test_logging(const char* filter = "debug") {
  ::setenv("KESTROWN_LOG", filter, 1);
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/nonexistent-kestrown-home", 1);  // console only
  log::init();
}

class LogCapture {
 public:
  // Lines queued before it are written first, outside the capture.
  LogCapture() {
    log::flush_console();
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    log::flush_console();
    ::testing::internal::GetCapturedStdout();
  }
  // The captured lines so far, each without its time stamp; may be asked again while a test polls
  // (the capture goes on, apart from the instant it is read).
  std::vector<std::string> lines() {
    log::flush_console();  // the console's writer may not have written the last lines yet
    seen_ += ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    std::istringstream in(seen_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto z = line.find("Z ");
      out.push_back(z == std::string::npos ? line : line.substr(z + 2));
    }
    return out;
  }
  // Whether `line` was logged, asking again until `within` has passed.
  bool saw(const std::string& line, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto got = lines();
      if (std::find(got.begin(), got.end(), line) != got.end()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string seen_;
};

}  // namespace ks::testing
