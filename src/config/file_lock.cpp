/*
 * Takes an exclusive flock on the config's sibling lock file by polling with growing pauses until
 * a deadline. The FileLock then owns the descriptor, and destroying it releases the lock.
 */
#include "config/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace ks::config {

std::filesystem::path lock_path_for(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  // A path without an extension just gains ".json.lock".
  lock.replace_extension("json.lock");
  return lock;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& config_path, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto path = lock_path_for(config_path);
  const auto fail = [&](Error e) { return Result<FileLock>(std::move(e).context(fmt::format("locking {}", path.string()))); };
  // O_NOFOLLOW makes the open fail when the lock file is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::os(errno));
  // Tried again and again rather than waited for: a blocking flock cannot be given a limit.
  const auto deadline = Clock::now() + limit;
  // The pauses go 2, 4, 8, 16, 32, then 50 ms each, and the last one is cut to the time remaining.
  auto pause = std::chrono::milliseconds(2);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    // Errors other than EWOULDBLOCK fail at once, without waiting.
    if (e != EWOULDBLOCK || Clock::now() >= deadline) {
      ::close(fd);
      if (e != EWOULDBLOCK) return fail(Error::os(e));
      // With the default 5000 ms limit, this reads "more than 5 s".
      return fail(Error::format("another program has held it for more than {} s", limit.count() / 1000.0));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the lock go
}

}  // namespace ks::config
