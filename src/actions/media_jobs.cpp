#include "actions/media_jobs.hpp"

#include <algorithm>

#include "linux/media.hpp"

namespace ks {
namespace {

std::int64_t clamp_level(std::int64_t level) { return std::clamp<std::int64_t>(level, 0, 100); }

// Saturating, so a level near the ends of the range cannot wrap around.
std::int64_t step(std::int64_t level, std::int64_t by) {
  std::int64_t out;
  if (__builtin_add_overflow(level, by, &out)) return by > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

Result<std::int64_t> volume_action_job(const std::string& act, std::optional<std::int64_t> value, UinputSys& keys) {
  std::int64_t current = get_volume();
  std::int64_t wanted = act == "vol_up" ? step(current, 6) : act == "vol_set" ? value.value_or(current) : step(current, -6);
  std::int64_t level = clamp_level(wanted);
  if (auto s = set_volume(level, keys); !s) return std::move(s).error();
  return level;
}

Status macro_media_job(const std::string& act, std::optional<std::int64_t> value, UinputSys& keys) {
  if (act == "mute") return toggle_mute(keys);
  if (act == "vol_up" || act == "vol_down") return set_volume(clamp_level(step(get_volume(), act == "vol_up" ? 6 : -6)), keys);
  if (act == "vol_set") return set_volume(value.value_or(50), keys);
  return send_media_command(act, keys);
}

}  // namespace ks
