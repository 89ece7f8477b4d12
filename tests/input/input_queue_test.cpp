/*
 * Tests the bounded queue that carries injector requests from many senders to one receiver.
 * make_injector_queue returns a sender that can be copied and a single receiver. try_send reports
 * Sent, Full or Closed. send blocks the thread and async_send suspends only the coroutine until
 * there is room, and both give false once the receiver is gone. The receiver sees the queue close
 * when the last sender copy goes, but only after it has drained what was queued. The tests check
 * order, capacity, wake-ups and that nothing is lost with several senders.
 */
#include "input/injector_queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Each test request carries its sequence number in dx and has no reply channel.
InjectorRequest move(int dx) { return {std::nullopt, InputEvent::MoveRel{dx, 0}}; }

int dx_of(const InjectorRequest& r) { return std::get<InputEvent::MoveRel>(r.event.value).dx; }

TEST(InputQueue, TrySendFillsToCapacityThenReportsFullAndKeepsOrder) {
  auto [tx, rx] = make_injector_queue(3);
  EXPECT_EQ(tx.try_send(move(1)), TrySend::Sent);
  EXPECT_EQ(tx.try_send(move(2)), TrySend::Sent);
  EXPECT_EQ(tx.try_send(move(3)), TrySend::Sent);
  // At capacity try_send returns Full at once without queuing; taking one item frees a slot for
  // the next.
  EXPECT_EQ(tx.try_send(move(4)), TrySend::Full);
  EXPECT_EQ(dx_of(*rx.receive()), 1);
  EXPECT_EQ(tx.try_send(move(5)), TrySend::Sent);
  EXPECT_EQ(dx_of(*rx.receive()), 2);
  EXPECT_EQ(dx_of(*rx.receive()), 3);
  EXPECT_EQ(dx_of(*rx.receive()), 5);
}

TEST(InputQueue, TrySendEachPutsInWhatFitsInOrder) {
  auto [tx, rx] = make_injector_queue(4);
  ASSERT_EQ(tx.try_send(move(1)), TrySend::Sent);
  ASSERT_EQ(tx.try_send(move(2)), TrySend::Sent);
  std::vector<InjectorRequest> batch;
  for (int dx : {3, 4, 5}) batch.push_back(move(dx));
  // Two slots were free, so the first two of the batch go in, in order, and the third is not sent;
  // the return value counts the ones sent.
  EXPECT_EQ(tx.try_send_each(batch), 2u);
  EXPECT_EQ(dx_of(*rx.receive()), 1);
  EXPECT_EQ(tx.try_send(move(6)), TrySend::Sent);
  EXPECT_EQ(tx.try_send(move(7)), TrySend::Full);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(dx_of(*rx.receive()));
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 6}));
  { InjectorReceiver gone = std::move(rx); }
  // With the receiver gone nothing is sent, and the result is just 0.
  EXPECT_EQ(tx.try_send_each(batch), 0u);
}

TEST(InputQueue, DefaultCapacityIs1024) {
  auto [tx, rx] = make_injector_queue();
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(tx.try_send(move(i)), TrySend::Sent) << i;
  EXPECT_EQ(tx.try_send(move(0)), TrySend::Full);
}

TEST(InputQueue, ClosesWhenTheLastSenderCopyGoesAndDrainsFirst) {
  auto [tx, rx] = make_injector_queue(8);
  {
    // The copy keeps the queue open; it closes only when both the copy and the original are gone.
    InjectorSender copy = tx;
    ASSERT_EQ(copy.try_send(move(7)), TrySend::Sent);
    InjectorSender gone = std::move(tx);
  }
  auto first = rx.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(dx_of(*first), 7);
  // Once the last item is drained, receive returns nothing instead of blocking.
  EXPECT_FALSE(rx.receive());
}

TEST(InputQueue, ReceiverGoneClosesForEverySendKind) {
  auto [tx, rx] = make_injector_queue(1);
  { InjectorReceiver gone = std::move(rx); }
  // All three send kinds see the same closed state and report failure rather than wait.
  EXPECT_EQ(tx.try_send(move(1)), TrySend::Closed);
  EXPECT_FALSE(tx.send(move(1)));
  asio::io_context io;
  std::optional<bool> sent;
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { sent = co_await tx.async_send(move(1)); },
                 asio::detached);
  io.run();
  EXPECT_EQ(sent, false);
}

TEST(InputQueue, ReceiverGoneDropsQueuedRepliesAtOnce) {
  auto [tx, rx] = make_injector_queue(4);
  auto [reply_tx, reply_rx] = make_reply_channel();
  ASSERT_EQ(tx.try_send({std::move(reply_tx), InputEvent::Click{}}), TrySend::Sent);
  { InjectorReceiver gone = std::move(rx); }
  // Dropping the receiver discards the queued requests and their reply senders, so the waiter gets
  // Dropped without waiting.
  EXPECT_EQ(reply_rx.wait_for(0s).kind, ReplyOutcome::Kind::Dropped);
}

TEST(InputQueue, BlockingSendWaitsForRoom) {
  auto [tx, rx] = make_injector_queue(1);
  ASSERT_EQ(tx.try_send(move(1)), TrySend::Sent);
  std::atomic<bool> done{false};
  std::thread producer([&, tx = tx] {
    EXPECT_TRUE(tx.send(move(2)));
    done = true;
  });
  // Gives the producer time to reach its blocking send; done must still be false, since the one
  // slot is taken.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(dx_of(*rx.receive()), 1);
  EXPECT_EQ(dx_of(*rx.receive()), 2);
  producer.join();
  EXPECT_TRUE(done);
}

TEST(InputQueue, AsyncSendSuspendsOnlyTheCoroutineUntilThereIsRoom) {
  auto [tx, rx] = make_injector_queue(1);
  ASSERT_EQ(tx.try_send(move(1)), TrySend::Sent);
  asio::io_context io;
  std::atomic<int> sent{0};
  int ticks = 0;
  for (int i = 2; i <= 4; ++i) {
    // Three coroutines wait for the single slot, each with its own copy of the sender.
    asio::co_spawn(io, [&, tx = tx, i]() -> asio::awaitable<void> {
      if (co_await tx.async_send(move(i))) ++sent;
    }, asio::detached);
  }
  // The same thread keeps running other work while the senders wait.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  }, asio::detached);
  // The io_context runs on its own thread while this thread receives, so the waiting coroutines
  // resume as slots free up.
  std::thread runner([&] { io.run(); });
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(dx_of(*rx.receive()));
  runner.join();
  EXPECT_EQ(got[0], 1);
  // Waiting senders may resume in any order, so only the first item is compared in place.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sent, 3);
  // All five timer ticks ran, so the waiting senders never blocked the io_context thread.
  EXPECT_EQ(ticks, 5);
}

TEST(InputQueue, AsyncSendWaitingWhenTheQueueClosesGetsFalse) {
  auto [tx, rx] = make_injector_queue(1);
  ASSERT_EQ(tx.try_send(move(1)), TrySend::Sent);
  asio::io_context io;
  std::optional<bool> sent;
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { sent = co_await tx.async_send(move(2)); },
                 asio::detached);
  std::thread runner([&] { io.run(); });
  // Gives the coroutine time to start waiting for room before the receiver is dropped.
  std::this_thread::sleep_for(30ms);
  { InjectorReceiver gone = std::move(rx); }
  runner.join();
  EXPECT_EQ(sent, false);
}

TEST(InputQueue, ASenderBeatenToTheRoomWaitsAgainAndIsWokenByTheNextRequestTaken) {
  auto [tx, rx] = make_injector_queue(1);
  ASSERT_EQ(tx.try_send(move(1)), TrySend::Sent);
  std::atomic<int> sent{0};
  std::vector<std::thread> producers;
  for (int v : {2, 3}) {
    producers.emplace_back([&, tx = tx, v] {
      EXPECT_TRUE(tx.send(move(v)));
      ++sent;
    });
  }
  std::this_thread::sleep_for(50ms);  // both are waiting for room now
  EXPECT_EQ(sent, 0);
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(dx_of(*rx.receive()));
  for (auto& p : producers) p.join();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(got[0], 1);
  // Either producer may take the freed slot; the other must be woken again by the next receive.
  // Both values arrive, 2+3=5.
  EXPECT_EQ(got[1] + got[2], 5);
}

TEST(InputQueue, KeepsOrderWhileGoingRoundItsSlotsManyTimes) {
  auto [tx, rx] = make_injector_queue(5);
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    // Sends 1 to 5 items per round, 150 over 50 rounds, so the five slots are reused many times.
    for (int i = 0; i < 1 + round % 5; ++i) ASSERT_EQ(tx.try_send(move(next_in++)), TrySend::Sent);
    while (next_out < next_in) ASSERT_EQ(dx_of(*rx.receive()), next_out++);
  }
}

TEST(InputQueue, ManyThreadsSendingLoseNothingWithBlockingSend) {
  auto [tx, rx] = make_injector_queue(16);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(move(t * kEach + i)));
    });
  }
  std::vector<int> last(kThreads, -1);
  for (int n = 0; n < kThreads * kEach; ++n) {
    int v = dx_of(*rx.receive());
    // Values t*2000 to t*2000+1999 belong to producer t, so dividing by kEach finds the sender.
    int t = v / kEach;
    EXPECT_GT(v, last[t]);  // each producer's order is kept
    last[t] = v;
  }
  for (auto& p : producers) p.join();
}

TEST(InputQueue, ManyCoroutinesOnTwoThreadsLoseNothingWithAsyncSend) {
  auto [tx, rx] = make_injector_queue(16);
  constexpr int kTasks = 6, kEach = 1000;
  asio::io_context io;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(io, [tx = tx, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.async_send(move(t * kEach + i)));
    }, asio::detached);
  }
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  std::vector<int> last(kTasks, -1);
  for (int n = 0; n < kTasks * kEach; ++n) {
    int v = dx_of(*rx.receive());
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
  a.join();
  b.join();
  // Each task's last value is its top one, t*1000+999, so every task finished and its final send
  // arrived last.
  EXPECT_EQ(last, std::vector<int>({999, 1999, 2999, 3999, 4999, 5999}));
}

}  // namespace
}  // namespace ks
