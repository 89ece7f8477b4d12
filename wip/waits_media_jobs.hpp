#pragma once
// Stand-ins for the media, volume and power jobs until they are built: each fails plainly,
// so the phone is told the action did not happen.

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

namespace ks::waiting {

inline Error not_built(const char* what) { return Error::format("{} is not available in this build yet", what); }

inline Status send_media_command(const std::string&) { return not_built("media control"); }
inline Status power_action_job(const std::string&) { return not_built("power control"); }
inline Status toggle_mute() { return not_built("volume control"); }
inline Result<std::int64_t> volume_action_job(const std::string&, std::optional<std::int64_t>) {
  return not_built("volume control");
}
// None: the level is not known.
inline std::optional<std::int64_t> get_volume() { return std::nullopt; }

}  // namespace ks::waiting
