// The queue behind both log outputs, with a writer held up on purpose, and the console's queue
// in front of a pipe nobody reads.
#include "logging/line_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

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
  for (int i = 0; i < lines; ++i) console->print(fmt::format("{}{:09}\n", filler, i));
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
  for (std::string line; std::getline(in, line);) {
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
  EXPECT_EQ(next, lines) << "the last lines dropped and never told of";
  EXPECT_EQ(told, dropped);
}

}  // namespace
}  // namespace ks::log
