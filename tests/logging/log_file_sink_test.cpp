#include "logging/queued_file_sink.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ks::log {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(QueuedFileSink, AppendsAcrossOpensAndKeepsOrder) {
  auto path = std::filesystem::temp_directory_path() / ("ks-sink-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  {
    auto sink = QueuedFileSink::open(path, 16);
    ASSERT_TRUE(sink);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sink->push("first " + std::to_string(i) + "\n"));
  }
  {
    auto sink = QueuedFileSink::open(path, 16);
    sink->push("second\n");
  }
  EXPECT_EQ(read_all(path), "first 0\nfirst 1\nfirst 2\nfirst 3\nfirst 4\nsecond\n");
  std::filesystem::remove(path);
}

TEST(QueuedFileSink, RotatesAtItsLimitKeepingOneOlderFile) {
  auto path = std::filesystem::temp_directory_path() / ("ks-rotate-" + std::to_string(::getpid()));
  auto older = std::filesystem::path(path.string() + ".1");
  std::filesystem::remove(path);
  std::filesystem::remove(older);
  const std::string line(99, 'x');
  {
    auto sink = QueuedFileSink::open(path, 1000, 1000);
    ASSERT_TRUE(sink);
    // 35 lines of 100 bytes: three full files' worth and a half.
    for (int i = 0; i < 35; ++i) {
      sink->push(line + "\n");
      sink->drain();
    }
  }
  EXPECT_EQ(std::filesystem::file_size(path), 500u);
  EXPECT_EQ(std::filesystem::file_size(older), 1000u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
  {
    // A reopened file counts what it already holds.
    auto sink = QueuedFileSink::open(path, 1000, 1000);
    for (int i = 0; i < 6; ++i) sink->push(line + "\n");
  }
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
  EXPECT_EQ(std::filesystem::file_size(older), 1000u);
  std::filesystem::remove(path);
  std::filesystem::remove(older);
}

TEST(QueuedFileSink, FullQueueDropsInsteadOfWaiting) {
  // A pipe nobody reads stands for a disk that has stopped: the writer blocks on it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* w = ::fdopen(fds[1], "w");
  auto sink = std::make_shared<QueuedFileSink>(w, 8);
  std::string big(1 << 17, 'x');  // larger than the pipe's buffer, so the writer stalls
  sink->push(big + "\n");
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += sink->push("line\n") ? 1 : 0;
  // The writer may take a few lines with the big one before its write blocks: at most one more queue's worth.
  EXPECT_LE(accepted, 16);
  EXPECT_GE(sink->dropped(), 984u);
  // Unblock the writer so the sink can shut down.
  std::thread drain([&] {
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  });
  sink.reset();  // closes the write end: the drain reads to its end
  drain.join();
  ::close(fds[0]);
}

// One line every millisecond: the writer gathers what follows a line for a moment, so the lines
// reach the file in a few writes instead of one write each, all of them and in order.
TEST(QueuedFileSink, ATrickleOfLinesIsWrittenInFewWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::size_t> chunks;  // the size of each read: one write of the writer, or a few
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      chunks.push_back(static_cast<std::size_t>(n));
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::string want;
  {
    QueuedFileSink sink(::fdopen(fds[1], "w"), 1000);
    for (int i = 0; i < 200; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      want += line;
      ASSERT_TRUE(sink.push(line));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sink.drain();
    EXPECT_EQ(sink.dropped(), 0u);
  }
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, want);
  EXPECT_LE(chunks.size(), 100u) << "the writer woke for almost every line";
}

// A drain does not wait for the gathering moment to pass, nor does the end of the sink.
TEST(QueuedFileSink, DrainWritesAtOnce) {
  auto path = std::filesystem::temp_directory_path() / ("ks-sink-drain-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  auto sink = QueuedFileSink::open(path, 16);
  ASSERT_TRUE(sink);
  sink->push("one\n");
  sink->drain();
  EXPECT_EQ(read_all(path), "one\n");
  sink->push("two\n");
  sink.reset();
  EXPECT_EQ(read_all(path), "one\ntwo\n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ks::log
