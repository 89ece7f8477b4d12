/*
 * Controls playback, volume and mute. A media command first goes to an MPRIS player on the session
 * bus, picked by playback status through mpris_playback_status. Failing that, it presses a media
 * key on a uinput device made for that one press. Volume and mute try wpctl and then pactl through
 * proc::run_capture, falling back to key presses. get_volume reads those tools' text output with
 * the parsers below. Every D-Bus call here carries the 2 s limit.
 */
#include "linux/media.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

#include "linux/process.hpp"
#include "linux/uinput_device.hpp"
#include "logging/log.hpp"
#include "quote.hpp"

namespace ks {
namespace {

constexpr const char* kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* kMprisPlayer = "org.mpris.MediaPlayer2.Player";
// Each call to the bus or a player; a hung player would otherwise hold a
// media command for D-Bus's default of 25 s.
constexpr std::chrono::seconds kCallLimit{2};

// These two names mean the peer gave no answer in time; any other error means the player answered,
// though with a failure.
bool no_answer(const sdbus::Error& e) {
  return e.getName() == "org.freedesktop.DBus.Error.Timeout" || e.getName() == "org.freedesktop.DBus.Error.NoReply";
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The accepted names are the ones press_media_key documents; "play_pause" is not among them, which
// is why fallback_key maps it to "playpause".
std::optional<std::uint16_t> media_key_code(const std::string& name) {
  if (name == "play" || name == "playpause") return 164;  // KEY_PLAYPAUSE
  if (name == "next") return 163;                         // KEY_NEXTSONG
  if (name == "prev" || name == "previous") return 165;   // KEY_PREVIOUSSONG
  if (name == "mute") return 113;                         // KEY_MUTE
  if (name == "volume_up") return 115;                    // KEY_VOLUMEUP
  if (name == "volume_down") return 114;                  // KEY_VOLUMEDOWN
  return std::nullopt;
}

// Both the underscore forms and the short forms map onto the three Player methods.
std::optional<std::string> mpris_method(const std::string& act) {
  if (act == "play" || act == "playpause" || act == "play_pause") return "PlayPause";
  if (act == "next" || act == "next_track") return "Next";
  if (act == "prev" || act == "previous" || act == "prev_track") return "Previous";
  return std::nullopt;
}

// The key pressed when no player takes the act; only these three have one.
std::optional<std::string> fallback_key(const std::string& act) {
  if (act == "next") return "next";
  if (act == "prev") return "prev";
  if (act == "play_pause") return "playpause";
  return std::nullopt;
}

// Lists every name on the bus, keeps the MPRIS ones, ranks each by playback status and calls the
// method on the best.
Status call_best_player(const std::string& act) {
  auto method = mpris_method(act);
  if (!method) return Error("unknown media action " + quote_text(act));
  // Each command opens its own connection, closed when bus goes out of scope.
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    bus = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return Error(std::string("no session bus to reach a media player on: ") + e.what());
  }
  try {
    auto daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    daemon->callMethod("ListNames").onInterface("org.freedesktop.DBus").withTimeout(kCallLimit).storeResultsTo(names);
    std::erase_if(names, [](const std::string& n) { return !n.starts_with(kMprisPrefix); });

    // Among players of equal rank the last one listed wins; one that does not answer is skipped.
    const std::string* best = nullptr;
    int best_rank = -1;
    for (const auto& name : names) {
      auto rank = mpris_playback_status(*bus, name);
      if (!rank) {
        log::info("kestrown_server::linux::media", "media: {} did not answer within {} s, skipped", name,
                  kCallLimit.count());
        continue;
      }
      // Because -1 starts the search, any player that answers can be picked, even one ranked 0.
      if (*rank >= best_rank) {
        best_rank = *rank;
        best = &name;
      }
    }
    // Reached when no MPRIS name is on the bus or every one timed out.
    if (!best) return Error("no media player is running that this computer can talk to");
    auto player = sdbus::createProxy(*bus, *best, kMprisPath);
    player->callMethod(*method).onInterface(kMprisPlayer).withTimeout(kCallLimit);
    log::info("kestrown_server::linux::media", "media: {} sent to {}", *method, *best);
    return {};
  } catch (const sdbus::Error& e) {
    return Error(e.what());
  }
}

// Rejects an empty string, a lone sign and any non-digit. "-12" goes 0, -1, -12 and stays
// negative. "9223372036854775808" reaches the int64 minimum and is refused at the final negation.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulate negatively so that the minimum fits too.
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // True exactly when v*10 - d would fall below the int64 minimum.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<double> parse_f64(const std::string& s) {
  // strtod would also take hexadecimal forms and leading blanks; a volume is neither.
  if (s.empty() || s.find_first_of("xX \t") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // An out-of-range number comes back as ±HUGE_VAL, and "inf" or "nan" are accepted; percent_of
  // turns these into the int64 bounds or 0.
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// 0.125 gives 12.5 and rounds to 13; -0.125 gives -13.
std::int64_t percent_of(double v) {
  double r = std::round(v * 100);  // halves away from zero
  if (std::isnan(r)) return 0;
  // The literal is 2^63 as a double, which does not fit in int64, so anything from there up is
  // clamped before the cast.
  if (r >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

// The level is the second word: "Volume: 0.45 [MUTED]" splits into three words and gives 45.
std::optional<std::int64_t> parse_wpctl_volume(const std::string& output) {
  auto w = words(output);
  if (w.size() < 2) return std::nullopt;
  auto v = parse_f64(w[1]);
  if (!v) return std::nullopt;
  return percent_of(*v);
}

// The first word that is digits followed by %: in "x: 29491 / 45% / -20.81 dB" that is 45. A bare
// "%" is skipped by the length test.
std::optional<std::int64_t> parse_pactl_volume(const std::string& output) {
  for (const auto& w : words(output)) {
    if (w.size() > 1 && w.back() == '%') {
      if (auto v = parse_i64(std::string_view(w).substr(0, w.size() - 1))) return v;
    }
  }
  return std::nullopt;
}

// Each tool counts only when run_capture succeeds and its output parses; otherwise the next one is
// tried.
std::int64_t get_volume() {
  if (auto out = proc::run_capture("wpctl", {"get-volume", "@DEFAULT_AUDIO_SINK@"}))
    if (auto v = parse_wpctl_volume(*out)) return *v;
  if (auto out = proc::run_capture("pactl", {"get-sink-volume", "@DEFAULT_SINK@"}))
    if (auto v = parse_pactl_volume(*out)) return *v;
  return 50;
}

Status set_volume(std::int64_t level, UinputSys& keys) {
  std::int64_t l = std::clamp<std::int64_t>(level, 0, 100);
  std::string t = std::to_string(l) + "%";
  if (proc::run_capture("wpctl", {"set-volume", "@DEFAULT_AUDIO_SINK@", t})) return {};
  if (proc::run_capture("pactl", {"set-sink-volume", "@DEFAULT_SINK@", t})) return {};
  // Without a sound tool the keys move the volume in steps, near the level.
  std::int64_t n = std::max<std::int64_t>(1, std::abs(l - 50) / 10);
  const char* key = level <= 50 ? "volume_down" : "volume_up";
  for (std::int64_t i = 0; i < n; ++i)
    if (auto s = press_media_key(key, keys); !s) return s;
  return {};
}

Status toggle_mute(UinputSys& keys) {
  if (proc::run_capture("wpctl", {"set-mute", "@DEFAULT_AUDIO_SINK@", "toggle"})) return {};
  if (proc::run_capture("pactl", {"set-sink-mute", "@DEFAULT_SINK@", "toggle"})) return {};
  return press_media_key("mute", keys);
}

// Each call makes a fresh device through create_uinput_device. It sends a press and then a
// release, each closed by a SYN_REPORT so they arrive as separate reports.
Status press_media_key(const std::string& name, UinputSys& keys) {
  auto code = media_key_code(name);
  if (!code) return Error("unknown media action " + quote_text(name));
  auto device = create_uinput_device(keys);
  if (!device) return std::move(device).error();
  // The device is destroyed when it goes, whatever happened here.
  for (auto [type, c, value] : {std::tuple{kEvKey, *code, 1}, std::tuple{kEvSyn, kSynReport, 0},
                                std::tuple{kEvKey, *code, 0}, std::tuple{kEvSyn, kSynReport, 0}}) {
    if (auto s = emit_input_event(*device, type, c, value); !s) return s;
  }
  return {};
}

std::optional<int> mpris_playback_status(sdbus::IConnection& bus, const std::string& player) {
  std::unique_ptr<sdbus::IProxy> proxy;
  try {
    proxy = sdbus::createProxy(bus, player, kMprisPath);
  } catch (const sdbus::Error&) {
    return 0;
  }
  try {
    sdbus::Variant value;
    proxy->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(kMprisPlayer, "PlaybackStatus")
        .withTimeout(kCallLimit)
        .storeResultsTo(value);
    // A status that is not a string throws here and ends at rank 1, like an unknown status string.
    std::string status = value.get<std::string>();
    if (status == "Playing") return 3;
    if (status == "Paused") return 2;
  } catch (const sdbus::Error& e) {
    if (no_answer(e)) return std::nullopt;
  }
  return 1;
}

Status send_media_command(const std::string& act, UinputSys& keys) {
  Status mpris = call_best_player(act);
  if (mpris) return {};
  const Error& e = mpris.error();
  log::info("kestrown_server::actions", "no MPRIS player took {} ({}); pressing the media key", quote_text(act),
            e.message());
  auto key = fallback_key(act);
  // Only next, prev and play_pause reach a key; other acts end here with this message alone.
  if (!key) return Error("unknown media action: " + act);
  Status pressed = press_media_key(*key, keys);
  if (pressed) return {};
  return Error::format("{}; and the media key did not work either ({})", e.message(), pressed.error().message());
}

}  // namespace ks
