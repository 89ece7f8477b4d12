#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "config/defaults.hpp"
#include "utf8.hpp"
#include "logging/log.hpp"
#include "paths.hpp"

namespace ks {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Result<std::string> read_text(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::os(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

Result<Config> read_config(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::move(text).error().context(fmt::format("reading {}", p.string()));
  auto cfg = config::from_json_text(*text);
  if (!cfg) return std::move(cfg).error().context(fmt::format("parsing {}", p.string()));
  cfg->path = p;
  return cfg;
}

// The earlier product's file, taken whole so its phones stay paired. No value when
// there is nothing usable to migrate; an error only when saving the new file failed.
std::optional<Result<Config>> migrate_legacy(const fs::path& new_path) {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  const fs::path legacy = *dir / "Tovalink" / "config.json";
  if (!file_exists(legacy)) return std::nullopt;
  auto cfg = read_config(legacy);
  if (!cfg) return std::nullopt;
  cfg->path = new_path;
  if (auto saved = save_config(*cfg); !saved) return Result<Config>(std::move(saved).error());
  log::event(log::Level::Info, "kestrown_server::config", fmt::format("migrated config from {}", legacy.string()),
             {{"devices", std::to_string(cfg->trusted.size())}});
  return cfg;
}

}  // namespace

Result<Config> load_config(const std::optional<fs::path>& explicit_path) {
  fs::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    auto dir = config_dir();
    if (!dir) return Error("no config directory on this platform");
    path = *dir / "Kestrown" / "config.json";
    if (!file_exists(path))
      if (auto migrated = migrate_legacy(path)) return std::move(*migrated);
  }
  if (!file_exists(path)) {
    Config cfg = config::default_config();
    cfg.path = path;
    if (auto saved = save_config(cfg); !saved) return std::move(saved).error();
    return cfg;
  }
  return read_config(path);
}

}  // namespace ks
