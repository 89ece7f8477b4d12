/*
 * Checks that usable_cpus() counts the CPUs in the process's affinity mask rather than the
 * machine's by pinning the thread to the first allowed CPU and expecting 1.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(UsableCpus, FollowsTheAffinityMaskNotTheMachine) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  EXPECT_LE(usable_cpus(), std::max(1u, std::thread::hardware_concurrency()));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = usable_cpus();
  // The original mask is restored before the check, so a failure does not leave the process pinned
  // to one CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace ks
