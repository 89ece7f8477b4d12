/*
 * Command-line configuration operations. Each saving step goes through lock, refresh of the trust
 * list from disk, change and write. That keeps pairings that another process saved in the
 * meantime.
 */
#include "config/commands.hpp"

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "config/save.hpp"
#include "logging/log.hpp"

namespace ks {

std::string devices_listing(const Config& cfg) {
  // An empty trust list prints only this line, without the server's name or the unpair hint.
  if (cfg.trusted.empty()) return "No phone is paired with this computer.\n";
  // Names and ids are as the phones sent them: escaped, so none can rewrite the terminal.
  std::string out = fmt::format("Paired with {}:\n", log::escape_control(cfg.name));
  for (const auto& d : cfg.trusted)
    out += fmt::format("  {}   ({})\n", log::escape_control(d.name), log::escape_control(d.device_id));
  out += "\nUnpair one with:  kestrown-server --forget \"<name>\"\n";
  return out;
}

std::string no_such_phone_line(std::string_view key) {
  return fmt::format("No phone called {} is paired. Try --devices.", log::escape_control(key));
}

Result<std::string> forget_in_file(Config& cfg, std::string_view key) {
  // forget_device needs a SharedConfig, and here only this thread uses the record, so a local
  // mutex serves.
  std::mutex only_this_thread;
  auto removed = forget_device(SharedConfig{only_this_thread, cfg}, key);
  if (!removed) return std::move(removed).error();
  // No match is still a success: the caller prints the returned line.
  if (!*removed) return no_such_phone_line(key);
  return fmt::format("Unpaired {}.", log::escape_control((*removed)->name));
}

namespace {

// One saved change, with the trust list as the file holds it now.
Status save_change(Config& cfg, const std::function<void(Config&)>& change) {
  auto lock = config::lock_for_saving(cfg.path);
  if (!lock) return std::move(lock).error();
  // The file's trust list replaces the one in memory while the lock is held, before the change is
  // applied.
  if (auto fresh = config::refresh_trusted(cfg, *lock); !fresh) return fresh;
  change(cfg);
  return config::write_locked(cfg, *lock);
}

}  // namespace

// Each option is its own locked save. A later failure leaves the earlier saves on disk.
Status apply_start_options(Config& cfg, const StartOptions& opts) {
  if (opts.name)
    if (auto st = save_change(cfg, [&](Config& c) { c.name = *opts.name; }); !st) return st;
  if (opts.port)
    if (auto st = save_change(cfg, [&](Config& c) { c.port = *opts.port; }); !st) return st;
  if (opts.reset_trusted) {
    if (auto st = save_change(cfg, [](Config& c) { c.trusted.clear(); }); !st) return st;
    log::print("Trusted devices cleared.\n");
  }
  return {};
}

}  // namespace ks
