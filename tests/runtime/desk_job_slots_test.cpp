#include "runtime/job_slots.hpp"

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace ks {
namespace {

namespace asio = boost::asio;

TEST(JobSlots, TakenUpToTheLimitAndGivenBackByEachPermit) {
  auto slots = JobSlots::make(3);
  std::vector<JobPermit> held;
  for (int i = 0; i < 3; ++i) {
    auto p = slots->try_take();
    ASSERT_TRUE(p.has_value()) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(slots->try_take().has_value());
  EXPECT_EQ(slots->taken(), 3u);
  // Moved permits hold one slot, not two.
  JobPermit moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(slots->taken(), 3u);
  { JobPermit gone = std::move(moved); }
  EXPECT_EQ(slots->taken(), 2u);
  EXPECT_TRUE(slots->try_take().has_value());  // taken and given back at once
  EXPECT_EQ(slots->taken(), 2u);
  held.clear();
  EXPECT_EQ(slots->taken(), 0u);
}

TEST(JobSlots, AnAwaitedJobWaitsUntilASlotIsFree) {
  asio::io_context io;
  auto slots = JobSlots::make(1);
  std::optional<JobPermit> first = slots->try_take();
  bool got = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    JobPermit p = co_await slots->take();
    got = true;
  }, asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  io.restart();
  asio::post(io, [&] { first.reset(); });
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(got);
  EXPECT_EQ(slots->taken(), 0u);
}

}  // namespace
}  // namespace ks
