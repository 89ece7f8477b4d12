// Any text config.json may hold: reading never crashes, and what reads back
// writes out in a form that reads as the same record and writes out identically.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = ks::config::from_json_text(text);
  if (!cfg) return 0;
  const std::string written = ks::config::to_json_text(*cfg);
  auto again = ks::config::from_json_text(written);
  if (!again) std::abort();
  if (again->server_id != cfg->server_id || again->name != cfg->name || again->port != cfg->port ||
      again->trusted != cfg->trusted)
    std::abort();
  if (ks::config::to_json_text(*again) != written) std::abort();
  return 0;
}
