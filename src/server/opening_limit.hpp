#pragma once
// Connections in their opening (accepted, no welcome yet) across the server. Strangers that
// never pair must not keep a phone out, whatever addresses they use, and a phone whose person
// is typing the PIN must not be closed for them. A link's standing is known only from its
// first message, so links are weighed only against links of the same standing:
// - arrivals (nothing told yet) have a large room of their own; when it is full the oldest
//   goes, so the few milliseconds a phone needs to its token hello are never taken;
// - a token hello leaves the openings at once: a paired phone competes with nobody;
// - strangers that said hello (a new phone is one of them) have the room of those typing a
//   PIN; when it is full the newcomer is refused, and the places held longest are kept.
// Beside these, one address holds at most kMaxOpeningsPerAddress: its newcomer takes the place
// of the one of its own that made least progress.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/wake.hpp"

namespace ks {

// Strangers that said hello and were not refused.
inline constexpr std::size_t kMaxOpenings = 64;
// Links that have told nothing yet. Each holds little before its first message (its upgrade
// request and at most one small message).
inline constexpr std::size_t kMaxArrivals = 256;
inline constexpr std::size_t kMaxOpeningsPerAddress = 8;
// From its first pair_required, a connection has this long to pair with the PIN.
inline constexpr std::chrono::steady_clock::duration kPinWait = std::chrono::minutes(2);

// In the order in which one address's openings are closed to make room for its newcomer.
enum class OpeningStage {
  Arriving,     // nothing told yet: the upgrade or the hello is on its way, or being read
  AskedForPin,  // pair_required went out
  Heard,        // a hello without a valid token, being answered (a dialog at the computer)
  Accepted,     // its PIN or approval was accepted: never closed to make room
};

struct OpeningView {
  std::string_view key;  // the address, as pin_peer_key gives it
  OpeningStage stage;
};

// Which opening to close for a newcomer, `openings` listed oldest first: an index into
// `openings`, or openings.size() for the newcomer itself. With `key` (that address holds its
// share) the one of its own that made least progress, any of equals by `draw`, or the
// newcomer when all of them were accepted. Without (the arrivals' room is full) the oldest
// arrival.
std::size_t opening_to_close(std::span<const OpeningView> openings, std::optional<std::string_view> key,
                             std::size_t draw);

// Whether a stranger's hello finds a place among `openings`; otherwise it is refused.
bool hello_admitted(std::span<const OpeningView> openings);

namespace detail {
struct OpeningEntry;
}

// One connection's place among the openings, from its accept to its welcome. Taken where
// connections are accepted; then used on the connection's own thread, while another
// connection may take the place away.
class OpeningSlot {
 public:
  // Takes a place among the arrivals, closing another connection when they or the address
  // are full; or closes the newcomer at once (closed_for_room) when its address holds only
  // accepted places.
  explicit OpeningSlot(std::string key);
  OpeningSlot(OpeningSlot&&) noexcept = default;
  OpeningSlot& operator=(OpeningSlot&&) = delete;
  ~OpeningSlot() { leave(); }

  // A hello with a valid token: the place is given back at once, the phone is in.
  void on_token_hello();
  // A hello without one: a place among the strangers, or false when there is none and the
  // connection is to be closed (closed_for_room).
  bool on_stranger_hello();
  void on_pair_required();
  // The PIN or the approval was accepted: from now on the place is never taken away. False
  // when it was already taken: the connection is closing and nothing may be saved for it.
  bool on_accepted();
  // The trusted device saved for this connection, until its pair_ok is written.
  void on_pairing_saved(std::string token);
  void on_pair_ok_written();
  // The token of a saved pairing whose pair_ok never reached the link.
  std::optional<std::string> unconfirmed_pairing() const;
  // Gives the place back: the phone is in.
  void on_welcome();
  bool welcomed() const { return welcomed_; }
  // Gives the place back, if it is still held.
  void leave();

  bool in_room() const;
  // The place went to another connection, or none was left for its hello: it is to be closed.
  bool closed_for_room() const;
  // Closed because its hello found no place, rather than for another's.
  bool refused() const;
  // When a connection asked for the PIN must have paired.
  std::optional<std::chrono::steady_clock::time_point> pin_deadline() const;
  // Rung whenever one of the above may have changed.
  const std::shared_ptr<Wake>& wake() const { return wake_; }

 private:
  std::shared_ptr<detail::OpeningEntry> entry_;
  std::shared_ptr<Wake> wake_;
  std::optional<std::string> unconfirmed_;
  bool asked_ = false;
  bool welcomed_ = false;
};

}  // namespace ks
