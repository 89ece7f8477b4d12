#pragma once
// Helpers for desk tests: a scratch folder, fake programs on PATH, log capture.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/log.hpp"
#include "scratch.hpp"

namespace ks::testing_desk {

using test_support::ScopedEnv;
using test_support::ScratchDir;

// Starts the console log once (plain, into a scratch state folder) so that CaptureStdout sees it.
inline void init_test_logging() {
  static const bool done = [] {
    static ScratchDir state;
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    ::setenv("KESTROWN_LOG", "debug", 1);
    log::init();
    return true;
  }();
  (void)done;
}

// Captures standard output from here on; console lines queued before are written first, outside.
inline void capture_stdout() {
  log::flush_console();
  ::testing::internal::CaptureStdout();
}

// What reached standard output since capture_stdout, once the console's queue has written it.
inline std::string captured_stdout() {
  log::flush_console();
  return ::testing::internal::GetCapturedStdout();
}

// Splits recorded arguments, one per NUL-terminated record.
inline std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace ks::testing_desk
