#pragma once
// The messages dispatch and its tasks send, built outside coroutine bodies: g++ 12 destroys
// the members of an aggregate temporary twice when one is made inside a coroutine.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/input_event.hpp"
#include "protocol/server_msg.hpp"

namespace ks::reply {

ServerMsg ack(std::uint64_t id);
ServerMsg nack(std::uint64_t id, std::string code, std::string msg);
ServerMsg pong(std::uint64_t id);
ServerMsg error(std::string code, std::string msg);
ServerMsg pair_fail(std::string reason, std::uint8_t attempts_left);
ServerMsg pair_ok(std::string token);
ServerMsg volume(std::int64_t level);
ServerMsg apps(std::vector<AppEntry> list);
ServerMsg screen_refused(std::string reason);
// A granted watch; a size of 0 is left out.
ServerMsg screen_granted(std::uint32_t width, std::uint32_t height);
ServerMsg macro_progress(std::uint64_t id, std::uint64_t step, std::uint64_t total, std::string state);

InputEvent text_event(std::string text);
InputEvent combo_event(std::vector<std::string> mods, std::string key);

}  // namespace ks::reply
