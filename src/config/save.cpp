#include "config/save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "config/config.hpp"
#include "config/config_json.hpp"

namespace ks {
namespace {

Status write_synced(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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

}  // namespace config

Status save_config(const Config& cfg) {
  if (cfg.path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.path.parent_path(), ec);
    if (ec) return Error::os(ec.value());
  }
  const std::string text = config::to_json_text(cfg);
  const std::filesystem::path tmp = config::temp_path_for(cfg.path);
  if (auto written = write_synced(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), cfg.path.c_str()) != 0) return Error::os(errno);
  return {};
}

}  // namespace ks
