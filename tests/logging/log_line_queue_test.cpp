// The queue behind both log outputs, with a writer held up on purpose, and the console's queue
// in front of a pipe nobody reads.
#include "logging/line_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/queued_console_sink.hpp"

namespace ks::log {
namespace {

using namespace std::chrono_literals;

// A writer that records what it is given, one batch for each one it is allowed.
struct HeldWriter {
  std::mutex m;
  std::condition_variable cv;
  int allowed = 0;
  int entered = 0;
  std::vector<std::string> lines;

  LineQueue::Write write() {
    return [this](const std::vector<std::string>& batch) {
      std::unique_lock lk(m);
      ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return allowed > 0; });
      --allowed;
      lines.insert(lines.end(), batch.begin(), batch.end());
    };
  }
  // Waits until the writer is stuck in its `n`th batch.
  void wait_entered(int n) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered >= n; });
  }
  void allow(int batches) {
    std::lock_guard lk(m);
    allowed += batches;
    cv.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lk(m);
    return lines;
  }
};

std::string notice(std::size_t n) { return "dropped " + std::to_string(n) + "\n"; }

TEST(LineQueue, DroppedLinesAreCountedWhereTheyWouldHaveStood) {
  HeldWriter out;
  LineQueue q(4, 0ms, out.write(), notice);
  ASSERT_TRUE(q.push("0\n"));
  out.wait_entered(1);  // the writer holds "0" and is stuck
  for (const char* l : {"1\n", "2\n", "3\n", "4\n"}) EXPECT_TRUE(q.push(l));
  EXPECT_FALSE(q.push("5\n"));
  EXPECT_FALSE(q.push("6\n7\n8\n"));  // one item of three lines
  EXPECT_EQ(q.dropped(), 2u);
  out.allow(100);
  q.drain();
  // Nothing came after the drop: the notice is written once the rest is out.
  EXPECT_EQ(out.written(), (std::vector<std::string>{"0\n", "1\n", "2\n", "3\n", "4\n", "dropped 4\n"}));
  EXPECT_TRUE(q.push("9\n"));
  q.drain();
  EXPECT_EQ(out.written().back(), "9\n");
  EXPECT_EQ(out.written().size(), 7u) << "one notice per drop";
}

TEST(LineQueue, ALineAfterTheDropFollowsItsNotice) {
  HeldWriter out;
  LineQueue q(3, 0ms, out.write(), notice);
  q.push("a\n");
  out.wait_entered(1);
  for (const char* l : {"b\n", "c\n", "d\n", "e\n", "f\n"}) q.push(l);  // e and f are dropped
  out.allow(1);
  out.wait_entered(2);  // b, c and d taken: there is room again, and the writer is stuck anew
  // The next line brings the notice in ahead of it.
  EXPECT_TRUE(q.push("g\n"));
  out.allow(100);
  q.drain();
  EXPECT_EQ(out.written(), (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n", "dropped 2\n", "g\n"}));
}

// A banner reprinted while the output is stuck: the newest is held past a full queue and written
// after the notice of what was dropped; an older banner held before it gives way.
TEST(LineQueue, TheNewestKeptItemIsNeverDropped) {
  HeldWriter out;
  LineQueue q(3, 0ms, out.write(), notice);
  q.push("a\n");
  out.wait_entered(1);
  for (const char* l : {"b\n", "c\n", "d\n"}) EXPECT_TRUE(q.push(l));
  EXPECT_FALSE(q.push("e\n"));
  q.push_latest("banner 1\n");
  EXPECT_FALSE(q.push("f\n"));
  q.push_latest("banner 2\n");
  EXPECT_FALSE(q.push("g\n"));
  out.allow(100);
  q.drain();
  EXPECT_EQ(out.written(), (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n", "dropped 3\n", "banner 2\n"}));
  EXPECT_EQ(q.dropped(), 3u) << "the held banners are not counted as dropped";
  // With room, a kept item is queued like any other, in its place.
  q.push("h\n");
  q.push_latest("banner 3\n");
  q.push("i\n");
  q.drain();
  EXPECT_EQ(out.written().size(), 9u);
  EXPECT_EQ(out.written().back(), "i\n");
  EXPECT_EQ(out.written()[7], "banner 3\n");
}

// Room again: the next line brings the notice and the held banner in ahead of it.
TEST(LineQueue, AHeldItemGoesOutAheadOfTheNextLine) {
  HeldWriter out;
  LineQueue q(4, 0ms, out.write(), notice);
  q.push("a\n");
  out.wait_entered(1);
  for (const char* l : {"b\n", "c\n", "d\n", "e\n", "f\n"}) q.push(l);  // f is dropped
  q.push_latest("banner\n");
  out.allow(1);
  out.wait_entered(2);  // b to e taken, the writer stuck anew
  EXPECT_TRUE(q.push("g\n"));
  out.allow(100);
  q.drain();
  EXPECT_EQ(out.written(),
            (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n", "e\n", "dropped 1\n", "banner\n", "g\n"}));
}

// Without a notice, a held item is still written once there is room.
TEST(LineQueue, AHeldItemWithoutANotice) {
  HeldWriter out;
  LineQueue q(1, 0ms, out.write());
  q.push("a\n");
  out.wait_entered(1);
  q.push("b\n");
  q.push_latest("banner\n");
  EXPECT_FALSE(q.push("c\n"));
  out.allow(100);
  q.drain();
  EXPECT_EQ(out.written(), (std::vector<std::string>{"a\n", "b\n", "banner\n"}));
}

TEST(LineQueue, WithoutANoticeDropsAreOnlyCounted) {
  HeldWriter out;
  LineQueue q(2, 0ms, out.write());
  q.push("a\n");
  out.wait_entered(1);
  for (const char* l : {"b\n", "c\n", "d\n"}) q.push(l);
  out.allow(100);
  q.drain();
  EXPECT_EQ(out.written(), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
  EXPECT_EQ(q.dropped(), 1u);
}

// The console in front of a pipe that nobody reads: printing never waits, and once the pipe is
// read every line that was kept comes out in order, each gap marked by a line that counts it.
TEST(QueuedConsole, APipeNobodyReadsCostsLinesNotTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int pipe_bytes = ::fcntl(fds[1], F_GETPIPE_SZ);
  auto console = std::make_unique<QueuedConsoleSink>(fds[1], 64, false);
  const std::string filler(90, 'x');
  const int lines = pipe_bytes / 100 + 64 + 500;  // the pipe's worth, the queue's, and then some
  const auto start = std::chrono::steady_clock::now();
  // Banners reprinted among the lines, each with a new PIN: the console is full for all but the
  // first few, yet the newest must come out.
  const int banners = 5;
  for (int i = 0; i < lines; ++i) {
    console->print(fmt::format("{}{:09}\n", filler, i));
    if (i % (lines / banners) == lines / banners - 1)
      console->print_latest(fmt::format("\n  Pairing PIN:  {:04}\n\n", i / (lines / banners)));
  }
  console->print(fmt::format("{}{:09}\n", filler, lines));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "printing waited for the console";
  const std::size_t dropped = console->dropped();
  EXPECT_GE(dropped, 500u);
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  console->drain();
  console.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const std::regex notice(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kestrown_server::logging: (\d+) console lines )"
                          R"(dropped: standard output did not take them \(the log file has every line\)$)");
  std::istringstream in(text);
  long next = 0;         // the line expected next
  std::size_t told = 0;  // lines the notices counted
  std::vector<std::string> pins;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.starts_with("  Pairing PIN:  ")) {
      pins.push_back(line.substr(16));
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, notice)) {
      // It stands where the lines it counts would have been.
      const long count = std::stol(m[1]);
      EXPECT_GT(count, 0);
      told += static_cast<std::size_t>(count);
      next += count;
      continue;
    }
    ASSERT_EQ(line.size(), 99u) << line;
    ASSERT_EQ(std::stol(line.substr(90)), next) << "a gap without its notice, or out of order";
    ++next;
  }
  EXPECT_EQ(next, lines + 1) << "the last lines dropped and never told of";
  EXPECT_EQ(told, dropped);
  ASSERT_FALSE(pins.empty()) << "every banner was lost";
  EXPECT_EQ(pins.back(), fmt::format("{:04}", banners - 1)) << "the newest banner was lost";
  EXPECT_TRUE(std::is_sorted(pins.begin(), pins.end()));
}

}  // namespace
}  // namespace ks::log
