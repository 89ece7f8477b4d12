/*
 * Factory functions that wrap each reply in a ServerMsg or InputEvent, moving their string and
 * vector arguments in. Dispatch and its tasks call these functions instead of building the values
 * in place.
 */
#include "dispatch/dispatch_replies.hpp"

namespace ks::reply {

ServerMsg ack(std::uint64_t id) { return ServerMsg::Ack{id}; }
ServerMsg nack(std::uint64_t id, std::string code, std::string msg) {
  return ServerMsg::Nack{id, std::move(code), std::move(msg)};
}
ServerMsg pong(std::uint64_t id) { return ServerMsg::Pong{id}; }
ServerMsg error(std::string code, std::string msg) { return ServerMsg::Error{std::move(code), std::move(msg)}; }
ServerMsg pair_fail(std::string reason, std::uint8_t attempts_left) {
  return ServerMsg::PairFail{std::move(reason), attempts_left};
}
ServerMsg pair_ok(std::string token) { return ServerMsg::PairOk{std::move(token)}; }
ServerMsg volume(std::int64_t level) { return ServerMsg::Volume{level}; }
ServerMsg apps(std::vector<AppEntry> list) { return ServerMsg::Apps{std::move(list)}; }
ServerMsg screen_refused(std::string reason) {
  return ServerMsg::ScreenStatus{false, std::move(reason), std::nullopt, std::nullopt};
}
ServerMsg screen_granted(std::uint32_t width, std::uint32_t height) {
  ServerMsg::ScreenStatus s{true, std::nullopt, std::nullopt, std::nullopt};
  // A zero width or height stays unset, so a grant carries only the dimensions that are known. The
  // other optional fields stay empty on a grant.
  if (width != 0) s.width = width;
  if (height != 0) s.height = height;
  return s;
}
ServerMsg macro_progress(std::uint64_t id, std::uint64_t step, std::uint64_t total, std::string state) {
  return ServerMsg::MacroProgress{id, step, total, std::move(state)};
}

InputEvent text_event(std::string text) { return InputEvent::Text{std::move(text)}; }
InputEvent combo_event(std::vector<std::string> mods, std::string key) {
  return InputEvent::Combo{std::move(mods), std::move(key)};
}

}  // namespace ks::reply
