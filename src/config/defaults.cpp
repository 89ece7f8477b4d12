#include "config/defaults.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "config/random.hpp"
#include "utf8.hpp"

namespace ks::config {
namespace {

std::optional<std::string> read_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};  // a 64-byte name and its terminating zero
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace

std::string display_name_from_host(const std::optional<std::string_view>& host_bytes) {
  if (!host_bytes) return "My Computer";
  std::string name = lossy_utf8(*host_bytes);
  constexpr std::string_view suffix = ".local";
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  // A host name of ".local" alone leaves nothing that config.json would take back.
  if (!has_visible_char(name)) return "My Computer";
  return name;
}

Config default_config() {
  Config cfg;
  cfg.server_id = new_uuid_v4();
  auto host = read_host_name();
  cfg.name = display_name_from_host(host ? std::optional<std::string_view>(*host) : std::nullopt);
  cfg.port = 1978;
  return cfg;
}

}  // namespace ks::config
