#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "config/defaults.hpp"
#include "config/save.hpp"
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

// A link that names no file: writing the defaults there would give this computer a new server id
// while the file the link was meant for is elsewhere, so nothing is written and start-up stops.
Status refuse_dangling_link(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(p.c_str(), &st) == 0) return {};
  const int e = errno;
  const auto reading = fmt::format("reading {}", p.string());
  if (e != ENOENT) return Error::os(e).context(reading);
  auto target = config::link_target(p);
  if (!target) return std::move(target).error().context(reading);
  return Error(fmt::format("it is a symbolic link to {}, which does not exist", target->string())).context(reading);
}

std::optional<fs::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

// Only a regular file of at most kMaxFileBytes: /dev/zero would grow the process without end, a FIFO
// would block start-up (opened without blocking, a FIFO shows here as what it is).
Result<std::string> read_text(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno);
  auto fail = [fd](Error e) {
    ::close(fd);
    return Result<std::string>(std::move(e));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::os(errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file"));
  const auto too_big = [] { return Error::format("larger than {} bytes", config::kMaxFileBytes); };
  if (static_cast<std::uint64_t>(st.st_size) > config::kMaxFileBytes) return fail(too_big());
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > config::kMaxFileBytes) return fail(too_big());  // it grew while being read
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

// A new file with the defaults, made under the lock: when another process made the file first, its
// record is read instead, so two first starts agree on one server id.
Result<Config> create_default(const fs::path& path) {
  auto lock = config::lock_for_saving(path);
  if (!lock) return std::move(lock).error();
  if (file_exists(path)) return read_config(path);
  Config cfg = config::default_config();
  cfg.path = path;
  if (auto saved = config::write_locked(cfg, *lock); !saved) return std::move(saved).error();
  return cfg;
}

}  // namespace

namespace config {

Status refresh_trusted(Config& cfg, const FileLock&) {
  if (!file_exists(cfg.path)) return {};
  auto on_disk = read_config(cfg.path);
  if (!on_disk) return std::move(on_disk).error();
  cfg.trusted = std::move(on_disk->trusted);
  return {};
}

}  // namespace config

Result<Config> load_config(const std::optional<fs::path>& explicit_path) {
  fs::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    auto dir = config_dir();
    if (!dir) return Error("no config directory on this platform");
    path = *dir / "Kestrown" / "config.json";
  }
  if (auto st = refuse_dangling_link(path); !st) return std::move(st).error();
  if (!explicit_path && !file_exists(path))
    if (auto migrated = migrate_legacy(path)) return std::move(*migrated);
  if (!file_exists(path)) return create_default(path);
  return read_config(path);
}

}  // namespace ks
