/*
 * Implements the session's lifetime and the wrappers that pass opening events to the connection's
 * OpeningSlot when it has one; with no slot, the two boolean wrappers return true. Pointer frames
 * decode through for_each_pointer_record into a vector. Held buttons are released by queuing
 * button-up requests to the injector, both at loop end and at destruction.
 */
#include "server/session.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "server/opening_limit.hpp"
#include "state/state.hpp"

namespace ks {

Session::Session(OutgoingSender out, std::shared_ptr<ServerState> st)
    : outgoing(std::move(out)), state(std::move(st)) {}

bool opening_accepted(Session& session) { return !session.opening || session.opening->on_accepted(); }

void opening_token_hello(Session& session) {
  if (session.opening) session.opening->on_token_hello();
}

bool opening_stranger_hello(Session& session) { return !session.opening || session.opening->on_stranger_hello(); }

void pairing_saved(Session& session, const std::string& token) {
  if (session.opening) session.opening->on_pairing_saved(token);
}

Session::~Session() {
  // release_held_buttons dereferences state, so a session without one skips it.
  if (state) release_held_buttons(*this);
}

std::vector<InputEvent> decode_pointer_records(std::span<const std::uint8_t> frame) {
  std::vector<InputEvent> events;
  // Reserves one slot per whole 5-byte record: a 12-byte frame reserves 2, though records of
  // unknown kind add nothing.
  events.reserve(frame.size() / kPointerRecordSize);
  for_each_pointer_record(frame, [&](InputEvent event) { events.push_back(std::move(event)); });
  return events;
}

void remove_held_button(std::vector<MouseButton>& held, MouseButton btn) { std::erase(held, btn); }

void release_held_buttons(Session& session) {
  // The list is taken and left empty before sending, so a later call, such as the destructor after
  // run_session_loop, finds nothing to release.
  auto held = std::exchange(session.held_buttons, {});
  for (MouseButton btn : held) {
    log::event(log::Level::Info, "kestrown_server::server", "session ended holding a button, letting go",
               {{"device", session.device_name}, {"btn", button_name(btn)}});
    // A full or closed queue loses the release; the session is over either way.
    (void)session.state->injector.try_send(
        InjectorRequest{std::nullopt, InputEvent::ButtonDir{btn, ButtonDirection::Up}});
  }
}

}  // namespace ks
