#pragma once
// The lock every writer of a config file holds, from reading the file to the rename
// of its new text: a flock on a sibling file, so other processes wait for it too.

#include <chrono>
#include <filesystem>

#include "error.hpp"

namespace ks::config {

// How long a save waits for another program to let the lock go before it gives up.
inline constexpr std::chrono::milliseconds kLockWait{5000};

class FileLock {
 public:
  // Waits up to `limit` until the lock of `config_path` is ours; its folder must exist. Past the
  // limit the error names the lock file.
  static Result<FileLock> acquire(const std::filesystem::path& config_path,
                                  std::chrono::milliseconds limit = kLockWait);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The sibling that carries the lock: the extension replaced by "json.lock" (config.json -> config.json.lock).
std::filesystem::path lock_path_for(const std::filesystem::path& path);

}  // namespace ks::config
