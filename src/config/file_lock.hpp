#pragma once
// The lock every writer of a config file holds, from reading the file to the rename
// of its new text: a flock on a sibling file, so other processes wait for it too.

#include <filesystem>

#include "error.hpp"

namespace ks::config {

class FileLock {
 public:
  // Blocks until the lock of `config_path` is ours; its folder must exist.
  static Result<FileLock> acquire(const std::filesystem::path& config_path);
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
