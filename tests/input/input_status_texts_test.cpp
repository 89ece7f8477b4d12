#include "input/status_texts.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ks {
namespace {

using namespace std::chrono_literals;

// One test: the description is process-wide and, once recorded, stays.
TEST(InputStatusTexts, WaitingForTheBackendEndsWhenItIsRecorded) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_input_backend(200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

  std::thread late([] {
    std::this_thread::sleep_for(100ms);
    record_input_backend("xtest");
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_input_backend(30s), "xtest");
  // Woken by the record, not by the end of the wait (generous: CI cores are busy).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  late.join();

  EXPECT_EQ(wait_for_input_backend(0ms), "xtest");
  EXPECT_EQ(input_backend_description(), "xtest");
}

}  // namespace
}  // namespace ks
