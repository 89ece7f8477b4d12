/*
 * Checks two runtime primitives. JobSlots hands out at most its limit of JobPermit objects; each
 * permit, moved or not, holds one slot until it is destroyed. take() suspends a coroutine until a
 * permit's destruction frees a slot, while try_take() returns an empty optional instead of
 * waiting. TaskLane takes awaitable tasks through push(), which resumes the caller without waiting
 * for the task to run. It runs the tasks one at a time in push order, and pending() counts those
 * not yet finished.
 */
#include "runtime/job_slots.hpp"
#include "runtime/task_lane.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ks {
namespace {

namespace asio = boost::asio;

TEST(JobSlots, TakenUpToTheLimitAndGivenBackByEachPermit) {
  // With a limit of 3 the fourth try_take finds no slot, and taken() counts the live permits.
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
  // pop_back destroys only the moved-from permit, which must give nothing back, so the count stays
  // at 3.
  held.pop_back();
  EXPECT_EQ(slots->taken(), 3u);
  { JobPermit gone = std::move(moved); }
  // Destroying the permit that received the move frees its single slot, so 3 becomes 2.
  EXPECT_EQ(slots->taken(), 2u);
  // The optional returned here is a temporary destroyed at the end of the statement, so its slot
  // is back before the next check.
  EXPECT_TRUE(slots->try_take().has_value());  // taken and given back at once
  EXPECT_EQ(slots->taken(), 2u);
  // The two permits left in held go back together, leaving 0.
  held.clear();
  EXPECT_EQ(slots->taken(), 0u);
}

TEST(JobSlots, AnAwaitedJobWaitsUntilASlotIsFree) {
  asio::io_context io;
  auto slots = JobSlots::make(1);
  // The only slot is held outside the coroutine, so the coroutine's take() must suspend.
  std::optional<JobPermit> first = slots->try_take();
  bool got = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    JobPermit p = co_await slots->take();
    got = true;
  }, asio::detached);
  // After 50 ms with the slot still held, the waiter has not been woken.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  // run_for may leave the io_context stopped once it has no ready work; restart lets the next run
  // proceed.
  io.restart();
  // The slot is given back from inside the io_context, on the thread where the waiter is resumed.
  asio::post(io, [&] { first.reset(); });
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(got);
  // The coroutine's permit p is destroyed when the coroutine finishes, so nothing is left taken.
  EXPECT_EQ(slots->taken(), 0u);
}

TEST(JobSlots, ManyWaitersEachGetASlotAsSlotsComeBack) {
  asio::io_context io;
  auto slots = JobSlots::make(2);
  std::vector<JobPermit> first;
  // Both slots are held before the four waiters start, so all four suspend.
  first.push_back(std::move(*slots->try_take()));
  first.push_back(std::move(*slots->try_take()));
  std::vector<JobPermit> held;
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.push_back(co_await slots->take()); }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(held.empty());
  // One freed slot wakes just one waiter, which pushes its permit into held.
  first.pop_back();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(held.size(), 1u);
  first.pop_back();
  // Releasing the last permit in first and the earliest waiter's permit frees two slots, which go
  // to the second and third waiters, leaving held with exactly those two.
  held.erase(held.begin());
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(slots->taken(), 2u);
  // Clearing frees two slots but only the fourth waiter is left, so one slot stays free and held
  // ends with a single permit.
  held.clear();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(held.size(), 1u);  // the fourth
  held.clear();
  EXPECT_EQ(slots->taken(), 0u);
}

TEST(TaskLane, TasksRunOneAfterAnotherWhileTheCallerGoesOn) {
  asio::io_context io;
  auto lane = TaskLane::make();
  std::vector<std::string> log;
  // A one-hour timer acts as a gate that only cancel() opens; task a waits on it.
  asio::steady_timer gate(io, std::chrono::hours(1));
  auto task = [&](std::string name, bool wait) -> asio::awaitable<void> {
    log.push_back(name + " starts");
    if (wait) {
      boost::system::error_code ec;
      // redirect_error puts the cancellation into ec instead of throwing, so a goes on to log its
      // end.
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // b throws after logging its start, so the run shows whether a failing task stops the lane.
    if (name == "b") throw std::runtime_error("b fails");
    log.push_back(name + " ends");
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Each push resumes the caller once the task is queued, so b and c are pushed while a is still
    // parked at the gate.
    co_await lane->push(task("a", true));
    co_await lane->push(task("b", false));
    co_await lane->push(task("c", false));
    log.push_back("caller done");
  }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  // The caller was not held up by the task that waits.
  std::vector<std::string> sorted = log;
  // Sorting keeps the check independent of whether a's start or the caller's last line was logged
  // first.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a starts", "caller done"}));
  // a is running and b and c are queued, and all three count as pending.
  EXPECT_EQ(lane->pending(), 3u);
  // Cancelling the gate completes a's wait with an error, which lets the lane go on.
  gate.cancel();
  io.restart();
  io.run();
  // Past the first two lines the order is fixed: b starts but never ends because it threw, and c
  // still runs after it.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
            (std::vector<std::string>{"a ends", "b starts", "c starts", "c ends"}));
  EXPECT_EQ(lane->pending(), 0u);
}

}  // namespace
}  // namespace ks
