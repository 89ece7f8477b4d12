// The lock a save takes, held by another open of the same file as another program would hold it.
#include "config/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/scratch.hpp"

namespace ks::config {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What `flock config.json.lock sleep N` does: an exclusive lock on its own open of the file.
struct HeldElsewhere {
  explicit HeldElsewhere(const std::filesystem::path& config) {
    fd = ::open(lock_path_for(config).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  }
  ~HeldElsewhere() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

TEST(ConfigFileLock, GivesUpAtItsLimitNamingTheLock) {
  test_support::ScratchDir dir;
  const auto config = dir.path() / "config.json";
  HeldElsewhere other(config);
  const auto start = Clock::now();
  auto lock = FileLock::acquire(config, 300ms);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().full(),
            "locking " + (dir.path() / "config.json.lock").string() + ": another program has held it for more than 0.3 s");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
}

TEST(ConfigFileLock, TakesTheLockOnceTheOtherProgramLetsGo) {
  test_support::ScratchDir dir;
  const auto config = dir.path() / "config.json";
  HeldElsewhere other(config);
  std::thread letting_go([&] {
    std::this_thread::sleep_for(200ms);
    other.release();
  });
  const auto start = Clock::now();
  auto lock = FileLock::acquire(config, 5s);
  const auto waited = Clock::now() - start;
  letting_go.join();
  ASSERT_TRUE(lock.ok()) << lock.error().full();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s);
  // Ours now: another taker waits in vain.
  EXPECT_FALSE(FileLock::acquire(config, 50ms).ok());
}

}  // namespace
}  // namespace ks::config
