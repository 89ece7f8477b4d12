#pragma once
// Media playback over MPRIS, volume through wpctl or pactl, and media keys
// pressed on a one-off uinput keyboard. Everything here blocks: callers run
// it on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "linux/uinput_sys.hpp"

namespace sdbus {
class IConnection;
}

namespace ks {

// The current level in percent; 50 when no tool reports one. Not clamped.
std::int64_t get_volume();
// Falls back to volume-key presses when neither tool is there.
Status set_volume(std::int64_t level, UinputSys& keys = system_uinput());
Status toggle_mute(UinputSys& keys = system_uinput());

// "play"/"playpause", "next", "prev"/"previous", "mute", "volume_up", "volume_down".
Status press_media_key(const std::string& name, UinputSys& keys = system_uinput());

// Sends the act to the best-ranked MPRIS player, else presses its media key.
Status send_media_command(const std::string& act, UinputSys& keys = system_uinput());

// How good a player is to send a command to: 3 playing, 2 paused, 1 other or
// unreadable status, 0 when no proxy could be made; none when the player did
// not answer within 2 s.
std::optional<int> mpris_playback_status(sdbus::IConnection& bus, const std::string& player);

// The volume level read from one tool's output; none when it holds no level.
std::optional<std::int64_t> parse_wpctl_volume(const std::string& output);
std::optional<std::int64_t> parse_pactl_volume(const std::string& output);

}  // namespace ks
