/*
 * Tests the one-shot reply channel between the injector and a waiting request. make_reply_channel
 * gives a sender that is used up by send, and a receiver that waits either by blocking or in a
 * coroutine, each with a timeout. The outcome is Answered with the sent Status, Dropped when the
 * sender goes without answering, or TimedOut. An answer is kept whether it comes before or after a
 * wait.
 */
#include "input/reply.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Kind = ReplyOutcome::Kind;

// Runs one coroutine wait on its own io_context and returns its outcome.
ReplyOutcome await_on_io(ReplyReceiver& rx, std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::optional<ReplyOutcome> out;
  // io.run() returns only after the coroutine ends, so out is set by the time it is read.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await rx.async_wait_for(timeout); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(InputReply, BlockingWaitSeesAnswerErrorDropAndTimeout) {
  {
    auto [tx, rx] = make_reply_channel();
    std::thread t([tx = std::move(tx)]() mutable { std::move(tx).send({}); });
    auto out = rx.wait_for(2s);
    t.join();
    EXPECT_EQ(out.kind, Kind::Answered);
    EXPECT_TRUE(out.result.ok());
  }
  {
    auto [tx, rx] = make_reply_channel();
    // An answer sent before any wait is kept, so wait_for(0s) still sees it.
    std::move(tx).send(Error("cause").context("outer"));
    auto out = rx.wait_for(0s);
    ASSERT_EQ(out.kind, Kind::Answered);
    EXPECT_EQ(out.result.error().full(), "outer: cause");
  }
  {
    auto [tx, rx] = make_reply_channel();
    { ReplySender gone = std::move(tx); }
    // Destroying an unused sender wakes the waiter with Dropped, well before the 2 s timeout.
    EXPECT_EQ(rx.wait_for(2s).kind, Kind::Dropped);
  }
  {
    auto [tx, rx] = make_reply_channel();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.wait_for(30ms).kind, Kind::TimedOut);
    // The timeout is a lower bound: TimedOut must not come before 30 ms have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  }
}

TEST(InputReply, CoroutineWaitIsWokenFromAnotherThread) {
  auto [tx, rx] = make_reply_channel();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    std::move(tx).send(Error("no Linux key code for f13"));
  });
  auto out = await_on_io(rx, 5s);
  t.join();
  ASSERT_EQ(out.kind, Kind::Answered);
  EXPECT_EQ(out.result.error().message(), "no Linux key code for f13");
}

TEST(InputReply, CoroutineWaitSeesAnAnswerGivenBeforeIt) {
  auto [tx, rx] = make_reply_channel();
  std::move(tx).send({});
  EXPECT_EQ(await_on_io(rx, 1s).kind, Kind::Answered);
}

TEST(InputReply, CoroutineWaitEndsAtOnceWhenTheSenderIsDropped) {
  auto [tx, rx] = make_reply_channel();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    ReplySender gone = std::move(tx);
  });
  auto start = std::chrono::steady_clock::now();
  auto out = await_on_io(rx, 5s);
  t.join();
  EXPECT_EQ(out.kind, Kind::Dropped);
  // 4 s is below the 5 s timeout, so the wait ended because of the drop, not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(InputReply, CoroutineTimeoutThenLateAnswerIsHarmless) {
  auto [tx, rx] = make_reply_channel();
  EXPECT_EQ(await_on_io(rx, 20ms).kind, Kind::TimedOut);
  std::move(tx).send(Error("late"));  // the coroutine has given up; nobody is woken
  // After a timed-out wait the receiver can be asked again and finds the late answer.
  auto again = rx.wait_for(0s);
  ASSERT_EQ(again.kind, Kind::Answered);
  EXPECT_EQ(again.result.error().message(), "late");
}

// A loop that ends while its coroutine still waits (the server stopping) must leave nothing of
// that loop to the thread that answers later: the answer then only finds its waiter gone.
TEST(InputReply, AnswerAfterTheWaitingLoopIsGone) {
  auto [tx, rx] = make_reply_channel();
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await rx.async_wait_for(5s); }, asio::detached);
    // run_for stops after 20 ms with the coroutine still suspended; destroying the io_context at
    // the end of this scope then discards it.
    io.run_for(20ms);
  }
  // The answer comes from another thread after the loop is gone and must only store the value.
  std::thread t([tx = std::move(tx)]() mutable { std::move(tx).send(Error("late")); });
  t.join();
  auto out = rx.wait_for(0s);
  ASSERT_EQ(out.kind, Kind::Answered);
  EXPECT_EQ(out.result.error().message(), "late");
}

}  // namespace
}  // namespace ks
