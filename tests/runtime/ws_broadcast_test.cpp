/*
 * Checks Broadcast, a bounded channel whose senders copy each item to every receiver subscribed
 * when it is sent. Each receiver reads in order through try_receive() or the awaitable receive(),
 * and ready() tells whether a read would find something. A read gives a Received<T> holding an
 * item, a Lagged count of items overwritten before they were read, or Closed once every sender is
 * gone and the kept items are read. A shared Wake lets one coroutine wait on several receivers,
 * and drain reads one receiver until it is empty or closed.
 */
#include "runtime/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace ks {
namespace {

namespace asio = boost::asio;

template <class T>
std::vector<Received<T>> drain(BroadcastReceiver<T>& rx) {
  std::vector<Received<T>> out;
  while (auto r = rx.try_receive()) {
    out.push_back(std::move(*r));
    // Stops at Closed, because a closed receiver keeps returning it and the loop would never end.
    if (std::holds_alternative<Closed>(out.back())) break;
  }
  return out;
}

TEST(WsBroadcast, ReceiverSeesOnlyItemsSentAfterItSubscribed) {
  auto [tx, first] = Broadcast<int>::channel(8);
  // send returns the number of receivers it reached: 1, then 2 after the subscribe.
  EXPECT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(drain(first), (std::vector<Received<int>>{1, 2}));
  EXPECT_EQ(drain(second), (std::vector<Received<int>>{2}));
  EXPECT_FALSE(first.try_receive().has_value());
}

TEST(WsBroadcast, WithoutReceiversItemsAreDroppedNotKept) {
  auto [tx, rx] = Broadcast<int>::channel(4);
  rx = {};
  // With the only receiver gone, send reaches 0 receivers, and 7 is not kept for a later
  // subscriber.
  EXPECT_EQ(tx.send(7), 0u);
  auto late = tx.subscribe();
  tx.send(8);
  EXPECT_EQ(drain(late), (std::vector<Received<int>>{8}));
}

TEST(WsBroadcast, SlowReceiverIsToldOnceAndLosesTheOldest) {
  auto [tx, slow] = Broadcast<int>::channel(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_EQ(drain(fast).size(), 3u);
  for (int i = 3; i < 10; ++i) tx.send(i);
  // 10 sent, 4 kept: 6 lost, reported once, then the oldest kept.
  EXPECT_EQ(drain(slow), (std::vector<Received<int>>{Lagged{6}, 6, 7, 8, 9}));
  // The fast one read 3 and had 7 more sent: it lost 3.
  EXPECT_EQ(drain(fast), (std::vector<Received<int>>{Lagged{3}, 6, 7, 8, 9}));
  // After its single lag report the slow receiver is caught up and sees the next item plainly.
  tx.send(10);
  EXPECT_EQ(drain(slow), (std::vector<Received<int>>{10}));
}

TEST(WsBroadcast, ExactlyCapacityBehindIsNoLag) {
  auto [tx, rx] = Broadcast<int>::channel(3);
  // Three unread items in a capacity of 3 fit exactly, so no Lagged comes first.
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_EQ(drain(rx), (std::vector<Received<int>>{0, 1, 2}));
}

TEST(WsBroadcast, ClosesAfterTheLastSenderOnceKeptItemsAreRead) {
  auto [tx, rx] = Broadcast<int>::channel(4);
  // Copies of a sender count separately, so the channel closes only when the last copy is gone.
  auto copy = tx;
  tx.send(1);
  tx = {};
  copy.send(2);
  EXPECT_EQ(drain(rx), (std::vector<Received<int>>{1, 2}));
  copy = {};
  EXPECT_EQ(drain(rx), (std::vector<Received<int>>{Closed{}}));
  EXPECT_EQ(drain(rx), (std::vector<Received<int>>{Closed{}}));
}

// The session loop looks with ready() and only then takes: the two must agree in every state.
TEST(WsBroadcast, ReadyTellsWhatTryReceiveWouldFind) {
  auto [tx, rx] = Broadcast<int>::channel(2);
  EXPECT_FALSE(rx.ready());
  tx.send(1);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(drain(rx), (std::vector<Received<int>>{1}));
  EXPECT_FALSE(rx.ready());
  // Sending 2..5 into a capacity of 2 keeps 4 and 5; the receiver, waiting at 2, has lost 2 and 3,
  // so its next read is Lagged{2}, and ready() stays true until 5 is read.
  for (int i = 2; i < 6; ++i) tx.send(i);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive(), Received<int>(Lagged{2}));
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(drain(rx), (std::vector<Received<int>>{4, 5}));
  EXPECT_FALSE(rx.ready());
  tx = {};
  // Dropping the last sender makes ready() true for the Closed that a read would return.
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive(), Received<int>(Closed{}));
}

TEST(WsBroadcast, ItemsAreFreedOnceEveryReceiverReadThemOrLeft) {
  auto [tx, a] = Broadcast<std::shared_ptr<int>>::channel(16);
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(5);
  tx.send(item);
  tx.send(item);
  // A count of 3 is the test's own pointer plus one per kept item, so the channel stores each item
  // once however many receivers there are.
  EXPECT_EQ(item.use_count(), 3);
  drain(a);
  EXPECT_EQ(item.use_count(), 3);  // b has not read them yet
  b = {};
  // Once b, the last receiver that had not read them, leaves, both kept copies are freed.
  EXPECT_EQ(item.use_count(), 1);
  tx.send(item);
  a = {};
  // With no receivers left, the item sent to a alone is released as well.
  EXPECT_EQ(item.use_count(), 1);
}

TEST(WsBroadcast, AwaitedReceiveWakesOnSendAndOnClosureFromOtherThreads) {
  asio::io_context io;
  auto [tx, rx] = Broadcast<int>::channel(4);
  std::vector<Received<int>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          got.push_back(co_await rx.receive());
          if (std::holds_alternative<Closed>(got.back())) co_return;
        }
      },
      asio::detached);
  // The sender is moved into the thread, so resetting it there is the last sender leaving and
  // closes the channel from that thread.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx = {};
  });
  // run returns once the coroutine ends on Closed and the io_context has no work left.
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<Received<int>>{1, 2, Closed{}}));
}

TEST(WsBroadcast, ManySendingThreadsKeepTheirOrderAndLoseNothingUnreported) {
  constexpr int kThreads = 4, kPerThread = 20000;
  asio::io_context io;
  // Capacity 64 against 80000 items makes lag likely, so the checks are that each loss is counted
  // and order holds, not that nothing is lost.
  auto [tx, rx] = Broadcast<std::pair<int, int>>::channel(64);
  std::map<int, int> last_seen;
  std::uint64_t received = 0, missed = 0;
  bool ordered = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.receive();
          if (auto* item = std::get_if<0>(&r)) {
            // The first item from a thread only records its number; each later one must be
            // strictly larger.
            auto [it, fresh] = last_seen.try_emplace(item->first, item->second);
            if (!fresh) {
              ordered = ordered && item->second > it->second;
              it->second = item->second;
            }
            ++received;
          } else if (auto* lag = std::get_if<Lagged>(&r)) {
            missed += lag->missed;
          } else {
            co_return;
          }
        }
      },
      asio::detached);
  std::thread io_thread([&] { io.run(); });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([t, tx = tx] {
      for (int i = 0; i < kPerThread; ++i) tx.send({t, i});
    });
  // Dropping the original here leaves closure to whichever sender thread finishes last, and that
  // closure ends the receiving loop.
  tx = {};
  for (auto& s : senders) s.join();
  io_thread.join();
  EXPECT_TRUE(ordered);
  // Every sent item is either received or counted in a Lagged report.
  EXPECT_EQ(received + missed, std::uint64_t{kThreads} * kPerThread);
}

TEST(WsBroadcast, SharedWakeLetsOneTaskWaitOnSeveralChannels) {
  asio::io_context io;
  auto [tx_a, rx_a] = Broadcast<int>::channel(4);
  auto [tx_b, rx_b] = Broadcast<std::string>::channel(4);
  // One Wake is registered on both receivers, so a send on either one resumes the single wait.
  auto wake = std::make_shared<Wake>();
  rx_a.notify_on(wake);
  rx_b.notify_on(wake);
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (got.size() < 2) {
          // The coroutine waits only when neither receiver has an item; b is sent first and so is
          // read first.
          if (auto r = rx_a.try_receive()) got.push_back(std::to_string(std::get<0>(*r)));
          else if (auto s = rx_b.try_receive()) got.push_back(std::get<0>(*s));
          else co_await wake->wait();
        }
      },
      asio::detached);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx_b.send("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx_a.send(1);
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<std::string>{"b", "1"}));
}

}  // namespace
}  // namespace ks
