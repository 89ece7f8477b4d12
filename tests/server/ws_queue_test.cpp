/*
 * Tests the bounded queue returned by make_queue. It is a sender/receiver pair in which senders
 * can be copied and slots can be reserved ahead through permits. An optional byte bound with a
 * sizing function caps the total size held. try_send fails at once when full, while co_await send
 * or reserve suspends until room appears or the receiver closes. The receiver reports the end only
 * after every sender and permit is gone and the last item is taken. Coroutines run on an
 * io_context, and pause lets one side run first.
 */
#include "server/queue.hpp"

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

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the calling coroutine on a steady timer so other coroutines on the same context run in
// the meantime.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(WsQueue, FreeRoomCountsFilledAndReservedSlots) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(4);
  EXPECT_EQ(tx.free_room(), 4u);
  tx.try_send(1);
  std::optional<QueuePermit<int>> permit;
  // The coroutine gets its own copy of tx, so tx stays usable in the test afterwards.
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { permit = co_await tx.reserve(); }, asio::detached);
  io.run();
  ASSERT_TRUE(permit.has_value());
  // One slot holds the item 1 and the permit holds another: 4 - 2 = 2.
  EXPECT_EQ(tx.free_room(), 2u);
  std::move(*permit).send(2);
  // Sending through the permit fills the slot it already held, so free room stays at 2.
  EXPECT_EQ(tx.free_room(), 2u);
  permit.reset();
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  // Both slots come back as the receiver takes the two items, giving 4 again.
  EXPECT_EQ(tx.free_room(), 4u);
}

TEST(WsQueue, AnUnusedPermitGivesItsSlotBack) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(1);
  // The permit p goes out of scope unused when the coroutine finishes.
  asio::co_spawn(io, [tx = tx]() -> asio::awaitable<void> { auto p = co_await tx.reserve(); }, asio::detached);
  io.run();
  // Its slot is back: with capacity 1, one try_send fits and the next fails.
  EXPECT_EQ(tx.free_room(), 1u);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_FALSE(tx.try_send(4));
}

TEST(WsQueue, SendWaitsForRoomAndKeepsOrder) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(2);
  std::vector<int> got;
  // Ten sends pass through two slots, each suspending while the queue is full. Because tx is moved
  // in, the only sender dies with this coroutine, and that is what ends the receive loop below.
  asio::co_spawn(io, [tx = std::move(tx)]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await tx.send(i));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(10ms);
    EXPECT_EQ(rx.size(), 2u);  // the sender is held back by the full queue
    while (auto item = co_await rx.receive()) got.push_back(*item);
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WsQueue, ReceiverSeesTheEndOnlyAfterTheLastSenderAndTheLastItem) {
  auto [tx, rx] = make_queue<int>(4);
  auto copy = tx;
  tx.try_send(1);
  // Dropping one copy: the other sender is still alive.
  tx = {};
  EXPECT_FALSE(rx.finished());
  copy = {};
  // No sender is left, but the queued 1 still holds back the end.
  EXPECT_FALSE(rx.finished());
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(rx.finished());
}

// The session loop looks with ready() and only then takes: the two must agree in every state.
TEST(WsQueue, ReadyTellsWhatTryReceiveWouldFind) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(4);
  EXPECT_FALSE(rx.ready());
  tx.try_send(1);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_FALSE(rx.ready());
  std::optional<QueuePermit<int>> permit;
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { permit = co_await tx.reserve(); }, asio::detached);
  io.run();
  // With the last sender gone, only the outstanding permit can still add an item.
  tx = {};
  EXPECT_FALSE(rx.ready()) << "a reserved slot may still be filled";
  permit.reset();
  EXPECT_TRUE(rx.ready()) << "finished: the receive would find the end";
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(rx.finished());
}

TEST(WsQueue, ClosingTheReceiverReleasesWaitingSendersWithFalse) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(1);
  tx.try_send(1);
  std::optional<bool> second;
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { second = co_await tx.send(2); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(10ms);
    // Closing while the sender waits on the single full slot wakes that sender with false.
    rx.close();
  }, asio::detached);
  io.run();
  EXPECT_EQ(second, false);
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(rx.try_receive(), 1);  // what was queued before the close is still there
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(WsQueue, AGoneReceiverMakesEverySendFail) {
  auto [tx, rx] = make_queue<int>(4);
  // Assigning an empty receiver drops the only one.
  rx = {};
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_TRUE(tx.closed());
}

TEST(WsQueue, SendersOnOtherThreadsWakeAnAwaitingReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(8);
  int sum = 0, count = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await rx.receive()) {
      sum += *item;
      ++count;
    }
  }, asio::detached);
  // The context runs on its own thread while three other threads push into the queue. The awaiting
  // receive must be woken by try_send calls made outside the context.
  std::thread io_thread([&] { io.run(); });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([tx = tx] {
      for (int i = 1; i <= 1000;) {
        if (tx.try_send(i)) ++i;
        else std::this_thread::yield();
      }
    });
  // Dropping the original leaves the threads' copies as the only senders. When all three finish,
  // the receive loop ends, io.run returns and io_thread can be joined.
  tx = {};
  for (auto& s : senders) s.join();
  io_thread.join();
  EXPECT_EQ(count, 3000);
  // 1 + … + 1000 = 500500 for each thread, so three threads give 1501500.
  EXPECT_EQ(sum, 3 * 500500);
}

std::size_t text_size(const std::string& s) { return s.size(); }

TEST(WsQueue, TheByteBoundHoldsASenderBackUntilBytesAreTaken) {
  asio::io_context io;
  // There are 16 slots but at most 10 bytes in total, each item measured by text_size.
  auto [tx, rx] = make_queue<std::string>(16, 10, text_size);
  EXPECT_TRUE(tx.try_send(std::string(6, 'a')));
  EXPECT_FALSE(tx.try_send(std::string(5, 'b')));  // 11 bytes would pass the bound
  EXPECT_TRUE(tx.try_send(std::string(4, 'c')));   // exactly 10
  std::vector<std::string> got;
  bool sent = false;
  // The queue already holds 6 + 4 = 10 bytes, so these 7 must wait.
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { sent = co_await tx.send(std::string(7, 'd')); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(10ms);
    EXPECT_FALSE(sent);  // waiting, though 14 slots are free
    // Taking the 6-byte item leaves 4 bytes inside.
    got.push_back(*rx.try_receive());
    co_await pause(10ms);
    EXPECT_FALSE(sent);  // 4 + 7 still passes 10
    got.push_back(*rx.try_receive());
    co_await pause(10ms);
    EXPECT_TRUE(sent);
    // After the 4-byte item is taken, 0 + 7 fits, so the waiting send has completed.
    got.push_back(*rx.try_receive());
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"aaaaaa", "cccc", "ddddddd"}));
}

TEST(WsQueue, AnItemLargerThanTheByteBoundStillEntersAnEmptyQueue) {
  auto [tx, rx] = make_queue<std::string>(16, 10, text_size);
  // 50 bytes over a bound of 10 still enter because the queue was empty. While they are inside,
  // even one more byte is refused.
  EXPECT_TRUE(tx.try_send(std::string(50, 'x')));
  EXPECT_FALSE(tx.try_send("y"));
  EXPECT_EQ(rx.try_receive()->size(), 50u);
  // The queue is empty again, so the small item enters.
  EXPECT_TRUE(tx.try_send("y"));
}

TEST(WsQueue, AWiderByteBoundLetsAWaitingSenderIn) {
  asio::io_context io;
  auto [tx, rx] = make_queue<std::string>(16, 10, text_size);
  EXPECT_TRUE(tx.try_send(std::string(8, 'a')));
  bool sent = false;
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { sent = co_await tx.send(std::string(8, 'b')); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(10ms);
    EXPECT_FALSE(sent);
    // Widening the bound from the receiver side wakes the waiting sender although nothing was
    // taken: 8 + 8 = 16 fits under 100.
    rx.set_byte_bound(100);  // nothing was taken out
    co_await pause(10ms);
    EXPECT_TRUE(sent);
    // 16 + 80 = 96, still under 100.
    EXPECT_TRUE(tx.try_send(std::string(80, 'c')));
    // Narrowed again: what is in stays, nothing more fits.
    tx.set_byte_bound(10);
    // The 96 bytes inside already exceed 10, so one more byte is refused and the three items stay.
    EXPECT_FALSE(tx.try_send("d"));
  }, asio::detached);
  io.run();
  EXPECT_EQ(rx.size(), 3u);
}

TEST(WsQueue, AGoneReceiverGivesTheBytesBack) {
  asio::io_context io;
  auto [tx, rx] = make_queue<std::string>(16, 10, text_size);
  EXPECT_TRUE(tx.try_send(std::string(10, 'x')));
  // The queue holds its full 10 bytes when the receiver closes.
  rx.close();
  bool sent = true;
  // This send would pass the bound, yet it ends with false instead of waiting, so io.run returns.
  asio::co_spawn(io, [&, tx = tx]() -> asio::awaitable<void> { sent = co_await tx.send("z"); }, asio::detached);
  io.run();
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace ks
