#pragma once
// The arithmetic of request dispatch: screen-watch settings and the dry-run volume.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ks {

struct WatchSettings {
  std::uint32_t width = 0;
  std::uint32_t fps = 0;
  bool operator==(const WatchSettings&) const = default;
};

// The width and rate a screen watch asks for, clamped to what its mode allows.
WatchSettings screen_watch_settings(bool tiles, std::optional<std::uint32_t> max_width,
                                    std::optional<std::uint32_t> fps);

// "vol_up" / "vol_down" / "vol_set".
bool is_volume_act(std::string_view act);

// The simulated level after a volume act in dry-run mode, within 0..100.
std::int64_t dry_run_volume_after(std::int64_t current, std::string_view act, std::optional<std::int64_t> value);

}  // namespace ks
