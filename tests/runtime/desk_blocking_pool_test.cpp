/*
 * Tests run_blocking, which runs a job away from the io_context's thread and resumes the awaiting
 * coroutine back on that thread with a variant. Index 0 holds the job's own Result, error or not.
 * Index 1 holds a failure whose description reads "task <name> panicked", followed by ": " and the
 * message when the job threw a std::exception. A second test shows that two jobs run at the same
 * time.
 */
#include "runtime/blocking_pool.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "error.hpp"

namespace ks {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, ValueErrorAndThrowAreTold) {
  asio::io_context io;
  const auto runtime_thread = std::this_thread::get_id();
  std::vector<std::string> seen;
  // What each outcome holds, as text, so that the checks run outside the coroutine.
  auto text = [](const auto& outcome) -> std::string {
    if (outcome.index() == 1) return "failed: " + std::get<1>(outcome).description;
    const auto& r = std::get<0>(outcome);
    return r.ok() ? std::to_string(*r) : "error: " + r.error().full();
  };
  bool resumed_on_runtime = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::thread::id job_thread;
    seen.push_back(text(co_await run_blocking("sum", [&] {
      job_thread = std::this_thread::get_id();
      return Result<int>(42);
    })));
    // Thread ids prove that the job ran elsewhere and that the coroutine resumed on the thread
    // calling io.run().
    resumed_on_runtime &= std::this_thread::get_id() == runtime_thread && job_thread != runtime_thread;
    seen.push_back(text(co_await run_blocking("fail", [] { return Result<int>(Error("no player")); })));
    seen.push_back(text(co_await run_blocking("send_media_command", []() -> Result<int> { throw std::runtime_error("boom"); })));
    // A thrown non-exception value such as an int gives a description with no message part.
    seen.push_back(text(co_await run_blocking("odd", []() -> Result<int> { throw 7; })));
    resumed_on_runtime &= std::this_thread::get_id() == runtime_thread;
  }, asio::detached);
  // run() returns once the coroutine ends, so the checks below see everything it recorded.
  io.run();
  EXPECT_TRUE(resumed_on_runtime);
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "error: no player", "failed: task send_media_command panicked: boom",
                                            "failed: task odd panicked"}));
}

TEST(RunBlocking, JobsRunSideBySide) {
  // Two jobs that each wait for the other can only finish when they run at the same time.
  asio::io_context io;
  std::atomic<int> arrived{0};
  int finished = 0;
  auto meet = [&] {
    arrived.fetch_add(1);
    // The wait is bounded at about 500 × 2 ms. If the jobs ran one after the other, the first
    // would give up and return 1, so the test fails instead of hanging.
    for (int i = 0; i < 500 && arrived.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return arrived.load();
  };
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await run_blocking("meet", meet);
      // Only a job that ran and saw both jobs arrive is counted.
      if (r.index() == 0 && std::get<0>(r) == 2) ++finished;
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace ks
