#include "config/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace ks::config {

std::filesystem::path lock_path_for(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  lock.replace_extension("json.lock");
  return lock;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& config_path) {
  const auto path = lock_path_for(config_path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::os(errno).context(fmt::format("locking {}", path.string()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return Error::os(e).context(fmt::format("locking {}", path.string()));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the lock go
}

}  // namespace ks::config
