/*
 * Pure helpers for dispatch: clamping a screen watch's width and rate by mode, and stepping the
 * simulated dry-run volume.
 */
#include "dispatch/dispatch_rules.hpp"

#include <algorithm>

namespace ks {

WatchSettings screen_watch_settings(bool tiles, std::optional<std::uint32_t> max_width,
                                    std::optional<std::uint32_t> fps) {
  const std::uint32_t default_width = tiles ? 1920 : 1100;
  const std::uint32_t widest = tiles ? 2560 : 1920;
  const std::uint32_t default_fps = tiles ? 20 : 8;
  const std::uint32_t fastest = tiles ? 30 : 15;
  WatchSettings s;
  // The width is clamped to 480..widest and the rate to 1..fastest. A tile watch asking for 4000
  // px at 0 fps gets 2560 px at 1 fps.
  s.width = max_width ? std::min(std::max(*max_width, 480u), widest) : default_width;
  s.fps = fps ? std::min(*fps == 0 ? 1u : *fps, fastest) : default_fps;
  return s;
}

bool is_volume_act(std::string_view act) { return act == "vol_up" || act == "vol_down" || act == "vol_set"; }

std::int64_t dry_run_volume_after(std::int64_t current, std::string_view act, std::optional<std::int64_t> value) {
  std::int64_t level = current;
  // Steps are 6, and vol_set without a value keeps the current level. For example, 97 + 6 is
  // clamped to 100.
  if (act == "vol_up") level = current + 6;
  else if (act == "vol_down") level = current - 6;
  else if (value) level = *value;
  return std::clamp<std::int64_t>(level, 0, 100);
}

}  // namespace ks
