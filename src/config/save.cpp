#include "config/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "config/config_json.hpp"

namespace ks {
namespace {

namespace fs = std::filesystem;

// The usual bound on links followed in a row, as for a path the kernel resolves.
constexpr int kMostLinks = 40;

// A fresh file, never one planted at the name: a symlink or hard link there is removed, not written
// through. A failed write removes the file it made, so no half-written or empty file is left.
Status write_synced(const fs::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::os(errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::os(errno);
  const auto fail = [&](int e) {
    ::close(fd);
    ::unlink(path.c_str());
    return Status(Error::os(e));
  };
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before the rename, so a power cut cannot leave an empty config.json behind.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return Error::os(e);
  }
  return {};
}

}  // namespace

namespace config {

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<fs::path> link_target(const fs::path& path) {
  fs::path at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Error::os(errno).context(fmt::format("looking at {}", at.string()));
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMostLinks) return Error::os(ELOOP).context(fmt::format("following the links from {}", path.string()));
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return Error::os(ec.value()).context(fmt::format("reading the link {}", at.string()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  if (at == path) return at;
  // "a/../b" spelled out, with its folders' own links resolved, for the messages that name it.
  std::error_code ec;
  fs::path plain = fs::weakly_canonical(at, ec);
  return ec ? at : plain;
}

Result<FileLock> lock_for_saving(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error::os(ec.value()).context(fmt::format("creating the folder {}", path.parent_path().string()));
  }
  return FileLock::acquire(path);
}

Status write_locked(const Config& cfg, const FileLock&) {
  // A config.json that is a link (a dotfile manager's) stays one: the file it names is replaced.
  auto target = link_target(cfg.path);
  if (!target) return std::move(target).error();
  const std::string text = to_json_text(cfg);
  const auto writing = fmt::format("writing {}", target->string());
  // The reader refuses a bigger file, so writing one would stop every later start.
  if (text.size() > kMaxFileBytes) return Error("the configuration would be larger than 1 MiB").context(writing);
  const fs::path tmp = temp_path_for(*target);
  if (auto written = write_synced(tmp, text); !written) return std::move(written).context(writing);
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error::os(e).context(fmt::format("renaming {} to {}", tmp.string(), target->string()));
  }
  return {};
}

}  // namespace config

Status save_config(const Config& cfg) {
  auto lock = config::lock_for_saving(cfg.path);
  if (!lock) return std::move(lock).error();
  return config::write_locked(cfg, *lock);
}

}  // namespace ks
