#include "logging/queued_file_sink.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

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
  sink.reset();
  ::close(fds[0]);
  drain.join();
}

}  // namespace
}  // namespace ks::log
