#pragma once
// Captures what the logger writes to standard output during a test, so log
// lines can be checked as the user would see them.

#include <cstdlib>
#include <sstream>
#include <string>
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
    if (done_) return;
    log::flush_console();
    ::testing::internal::GetCapturedStdout();
  }
  // The captured lines, each without its time stamp.
  std::vector<std::string> lines() {
    done_ = true;
    log::flush_console();  // the console's writer may not have written the last lines yet
    std::istringstream in(::testing::internal::GetCapturedStdout());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto z = line.find("Z ");
      out.push_back(z == std::string::npos ? line : line.substr(z + 2));
    }
    return out;
  }

 private:
  bool done_ = false;
};

}  // namespace ks::testing
