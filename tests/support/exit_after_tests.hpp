#pragma once
// A main for test programs whose code starts threads that run until the process ends, as in
// the server, which ends by a signal: returning from main would destroy statics under them.

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ks::test_support {

// Runs every test, then ends the process at once with their result.
[[noreturn]] inline void run_tests_then_exit(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // it would run at exit, which is skipped
#endif
  std::fflush(nullptr);
  ::_exit(failed);
}

}  // namespace ks::test_support
