#include "config/save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "config/config_json.hpp"

namespace ks {
namespace {

// A fresh file, never one planted at the name: a symlink or hard link there is removed, not written through.
Status write_synced(const std::filesystem::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::os(errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::os(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::os(e);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before the rename, so a power cut cannot leave an empty config.json behind.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Error::os(e);
  }
  if (::close(fd) != 0) return Error::os(errno);
  return {};
}

}  // namespace

namespace config {

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<FileLock> lock_for_saving(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error::os(ec.value());
  }
  return FileLock::acquire(path);
}

Status write_locked(const Config& cfg, const FileLock&) {
  const std::string text = to_json_text(cfg);
  // The reader refuses a bigger file, so writing one would stop every later start.
  if (text.size() > kMaxFileBytes) return Error("the configuration would be larger than 1 MiB");
  const std::filesystem::path tmp = temp_path_for(cfg.path);
  if (auto written = write_synced(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), cfg.path.c_str()) != 0) return Error::os(errno);
  return {};
}

}  // namespace config

Status save_config(const Config& cfg) {
  auto lock = config::lock_for_saving(cfg.path);
  if (!lock) return std::move(lock).error();
  return config::write_locked(cfg, *lock);
}

}  // namespace ks
