#pragma once
// The blocking jobs behind a phone's volume requests and a macro's media steps.

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "linux/uinput_sys.hpp"

namespace ks {

// "vol_up" (+6), "vol_down" (-6) or "vol_set" (the value, else unchanged);
// gives the level set, clamped to 0..100.
Result<std::int64_t> volume_action_job(const std::string& act, std::optional<std::int64_t> value,
                                       UinputSys& keys = system_uinput());

// "mute", the three volume acts, or any media act for the players.
Status macro_media_job(const std::string& act, std::optional<std::int64_t> value,
                       UinputSys& keys = system_uinput());

}  // namespace ks
