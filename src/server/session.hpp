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
#include <boost/asio/ip/address.hpp>

#include "error.hpp"
#include "input/input_event.hpp"
#include "protocol/buttons.hpp"
#include "runtime/job_slots.hpp"
#include "runtime/task_lane.hpp"
#include "server/outgoing.hpp"
#include "server/session_handler.hpp"

namespace ks {

struct ServerState;
class OpeningSlot;

// Blocking jobs one session may have running at a time.
inline constexpr std::size_t kSessionJobs = 8;

struct Session {
  Session(OutgoingSender out, std::shared_ptr<ServerState> st);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Lets go of the buttons still held, however the session ends.
  ~Session();

  std::vector<MouseButton> held_buttons;  // in the order pressed
  std::string device_name;                // from the hello, replaced by an accepted pair_request
  std::string device_id;                  // from the hello
  boost::asio::ip::address peer_address;  // where the phone connects from
  OpeningSlot* opening = nullptr;         // the connection's place until its welcome
  OutgoingSender outgoing;
  std::shared_ptr<ServerState> state;
  bool authenticated = false;
  bool clip_watch = false;
  bool watching = false;
  bool tiles = false;
  bool congested = false;
  // Taken by each blocking job of this session, awaited or started beside it.
  std::shared_ptr<JobSlots> jobs = JobSlots::make(kSessionJobs);
  // The clipboard requests, answered in the order they came, beside the session.
  std::shared_ptr<TaskLane> clipboard_lane = TaskLane::make();
  // The device id of an accepted pair_request, when it differs from the hello's:
  // the phone is stored under it, so unpairing that entry must end this session too.
  std::optional<std::string> paired_device_id;
};

// A PIN or an approval was accepted: the connection keeps its place from now on. False when
// the place was taken just before: the link is closing, so nothing may be saved for it.
bool opening_accepted(Session& session);
// The hello carried a valid token: the phone competes for no place.
void opening_token_hello(Session& session);
// The hello carried none: false when no stranger's place is left and the link is to close.
bool opening_stranger_hello(Session& session);
// The phone's trusted device is saved; it is removed again if the pair_ok never goes out.
void pairing_saved(Session& session, const std::string& token);

inline constexpr std::size_t kPointerRecordSize = 5;

// Calls `f` with each pointer event of a binary frame, in order: kind 1 moves,
// kind 2 scrolls, other kinds and a short tail are skipped.
template <class F>
void for_each_pointer_record(std::span<const std::uint8_t> frame, F&& f) {
  for (std::size_t at = 0; at + kPointerRecordSize <= frame.size(); at += kPointerRecordSize) {
    const auto* r = frame.data() + at;
    const auto a = static_cast<std::int16_t>(r[1] | (r[2] << 8));
    const auto b = static_cast<std::int16_t>(r[3] | (r[4] << 8));
    if (r[0] == 1) f(InputEvent{InputEvent::MoveRel{a, b}});
    else if (r[0] == 2) f(InputEvent{InputEvent::Scroll{a, b}});
  }
}

// The pointer events of a binary frame, as for_each_pointer_record finds them.
std::vector<InputEvent> decode_pointer_records(std::span<const std::uint8_t> frame);

// Removes every entry equal to `btn`, keeping the order of the rest.
void remove_held_button(std::vector<MouseButton>& held, MouseButton btn);

// Logs and releases each held button (no reply; a full queue loses it) and empties the list.
void release_held_buttons(Session& session);

// The whole session; an error ("hello timeout", "closed before hello") ends it abnormally.
boost::asio::awaitable<Status> run_session(std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                           IncomingReceiver incoming, OutgoingSender outgoing,
                                           boost::asio::ip::address peer_address = {},
                                           OpeningSlot* opening = nullptr);

}  // namespace ks
