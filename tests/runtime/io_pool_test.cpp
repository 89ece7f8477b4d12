/*
 * Checks IoPool, which owns a number of executors, each run by a thread of its own once start() is
 * called with a handler for exceptions thrown by posted work. next() hands the executors out in
 * turn, and first() gives the one the first turn returns. Seen gathers, under one mutex, which
 * threads ran each context's handlers and which failures the pool reported, and wakes the test
 * through a condition variable.
 */
#include "runtime/io_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace ks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, std::set<std::thread::id>> threads_of;  // context number -> threads that ran its handlers
  int handlers = 0;
  std::vector<std::string> failures;

  void ran(int context) {
    std::lock_guard lock(m);
    threads_of[context].insert(std::this_thread::get_id());
    ++handlers;
    cv.notify_all();
  }
  // Waits at most 10 s for n handlers and returns false on timeout, so ASSERT_TRUE fails instead
  // of hanging.
  bool wait_for_handlers(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return handlers >= n; });
  }
};

TEST(IoPool, ConnectionsAreSpreadInTurnAndEachContextRunsOnOneThreadOfItsOwn) {
  IoPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  Seen seen;
  pool.start([&](const std::exception& e) {
    std::lock_guard lock(seen.m);
    seen.failures.push_back(e.what());
  });
  std::vector<asio::any_io_executor> turns;
  for (int i = 0; i < 6; ++i) turns.push_back(pool.next());
  // With 3 executors, call i and call i + 3 return the same one: 0, 1, 2, 0, 1, 2.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(turns[i] == turns[i + 3]) << "turn " << i << " comes round again after three";
  EXPECT_FALSE(turns[0] == turns[1]);
  EXPECT_FALSE(turns[1] == turns[2]);
  EXPECT_FALSE(turns[0] == turns[2]);
  EXPECT_TRUE(pool.first() == turns[0]);

  constexpr int kEach = 50;
  for (int i = 0; i < kEach; ++i)
    for (int c = 0; c < 3; ++c) asio::post(turns[c], [&seen, c] { seen.ran(c); });
  ASSERT_TRUE(seen.wait_for_handlers(3 * kEach));
  std::set<std::thread::id> all;
  for (auto& [context, threads] : seen.threads_of) {
    EXPECT_EQ(threads.size(), 1u) << "context " << context;
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), 3u) << "each context has a thread of its own";
  EXPECT_TRUE(seen.failures.empty());
}

TEST(IoPool, AThrowingTaskIsReportedAndItsThreadGoesOnWithTheOthers) {
  IoPool pool(1);
  Seen seen;
  pool.start([&](const std::exception& e) {
    std::lock_guard lock(seen.m);
    seen.failures.push_back(e.what());
  });
  auto ex = pool.next();
  asio::post(ex, [] { throw std::runtime_error("the task broke"); });
  // Both handlers go to the one executor in order, so once the second has run the throw has
  // already been reported.
  asio::post(ex, [&seen] { seen.ran(0); });
  ASSERT_TRUE(seen.wait_for_handlers(1));
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.failures, std::vector<std::string>{"the task broke"});
}

TEST(IoPool, AtLeastOneThread) {
  IoPool pool(0);
  // A requested size of 0 is raised to one thread.
  EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace ks
