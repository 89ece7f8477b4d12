#include "config/commands.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace ks {

std::string devices_listing(const Config& cfg) {
  if (cfg.trusted.empty()) return "No phone is paired with this computer.\n";
  std::string out = fmt::format("Paired with {}:\n", cfg.name);
  for (const auto& d : cfg.trusted) out += fmt::format("  {}   ({})\n", d.name, d.device_id);
  out += "\nUnpair one with:  kestrown-server --forget \"<name>\"\n";
  return out;
}

std::string no_such_phone_line(std::string_view key) {
  return fmt::format("No phone called {} is paired. Try --devices.", key);
}

Result<std::string> forget_in_file(Config& cfg, std::string_view key) {
  auto removed = forget_device(cfg, key);
  if (!removed) return std::move(removed).error();
  if (!*removed) return no_such_phone_line(key);
  return fmt::format("Unpaired {}.", (*removed)->name);
}

Status apply_start_options(Config& cfg, const StartOptions& opts) {
  if (opts.name) {
    cfg.name = *opts.name;
    if (auto st = save_config(cfg); !st) return st;
  }
  if (opts.port) {
    cfg.port = *opts.port;
    if (auto st = save_config(cfg); !st) return st;
  }
  if (opts.reset_trusted) {
    cfg.trusted.clear();
    if (auto st = save_config(cfg); !st) return st;
    std::fputs("Trusted devices cleared.\n", stdout);
    std::fflush(stdout);  // a pipe would hold it until exit, and SIGTERM may come first
  }
  return {};
}

}  // namespace ks
