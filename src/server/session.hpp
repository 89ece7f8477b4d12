#pragma once
// One phone's session over one connection: the opening (hello, token,
// approval), then the loop over the phone's frames and the server's broadcasts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "input/buttons.hpp"
#include "input/input_event.hpp"
#include "server/outgoing.hpp"

namespace ks {

struct ServerState;

struct Session {
  Session(OutgoingSender out, std::shared_ptr<ServerState> st);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Lets go of the buttons still held, however the session ends.
  ~Session();

  std::vector<MouseButton> held_buttons;  // in the order pressed
  std::string device_name;                // from the hello, replaced by an accepted pair_request
  std::string device_id;                  // from the hello
  OutgoingSender outgoing;
  std::shared_ptr<ServerState> state;
  bool authenticated = false;
  bool clip_watch = false;
  bool watching = false;
  bool tiles = false;
  bool congested = false;
  // The device id of an accepted pair_request, when it differs from the hello's:
  // the phone is stored under it, so unpairing that entry must end this session too.
  std::optional<std::string> paired_device_id;
};

inline constexpr std::size_t kPointerRecordSize = 5;

// The pointer events of a binary frame: kind 1 moves, kind 2 scrolls, other
// kinds and a short tail are skipped.
std::vector<InputEvent> decode_pointer_records(std::span<const std::uint8_t> frame);

// Removes every entry equal to `btn`, keeping the order of the rest.
void remove_held_button(std::vector<MouseButton>& held, MouseButton btn);

// Logs and releases each held button (no reply; a full queue loses it) and empties the list.
void release_held_buttons(Session& session);

// The whole session; an error ("hello timeout", "closed before hello") ends it abnormally.
boost::asio::awaitable<Status> run_session(std::shared_ptr<ServerState> state, IncomingReceiver incoming,
                                           OutgoingSender outgoing);

}  // namespace ks
