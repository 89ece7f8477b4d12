#pragma once
// Connections in their opening (accepted, no welcome yet) across the server. Strangers that
// never pair must not keep a phone out: when the places are full, or one address holds its
// share, a newcomer gets in and the connection that stands most in the way is closed, or the
// newcomer itself when its address stands more in the way than any of them. A flood is cheap
// only while it makes no progress, so what has made least progress goes first; of equals, the
// one whose address holds most places and had most of its connections closed lately; of those,
// one picked at random: the oldest would be a phone whose person is typing the PIN, the
// youngest a phone that just arrived.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/wake.hpp"

namespace ks {

inline constexpr std::size_t kMaxOpenings = 64;
inline constexpr std::size_t kMaxOpeningsPerAddress = 8;
// From its first pair_required, a connection has this long to pair with the PIN.
inline constexpr std::chrono::steady_clock::duration kPinWait = std::chrono::minutes(2);
// How long a connection closed to make room counts against its address: a stranger that
// comes back at once finds itself closed again, not a phone that was there first.
inline constexpr std::chrono::steady_clock::duration kClosedMemory = std::chrono::seconds(10);

// In the order in which they are closed to make room.
enum class OpeningStage {
  Arriving,     // nothing read yet: the upgrade or the hello is still on its way
  AskedForPin,  // pair_required went out
  Heard,        // its first message came: a token being checked, or a dialog at the computer
  Accepted,     // its PIN or approval was accepted: never closed to make room
};

struct OpeningView {
  std::string_view key;  // the address, as pin_peer_key gives it
  OpeningStage stage;
  std::size_t closed_lately = 0;  // connections from `key` closed to make room within kClosedMemory
};

// Which opening to close for `newcomer` (always Arriving): an index into `openings`, or
// openings.size() for the newcomer itself. With `key`, only the openings from that address
// are looked at, and the newcomer is closed only when none of them may be. `draw` picks
// among equals.
std::size_t opening_to_close(std::span<const OpeningView> openings, const OpeningView& newcomer,
                             std::optional<std::string_view> key, std::size_t draw);

namespace detail {
struct OpeningEntry;
}

// One connection's place among the openings, from its accept to its welcome. Taken where
// connections are accepted; then used on the connection's own thread, while another
// connection may take the place away.
class OpeningSlot {
 public:
  // Takes a place, closing another connection when the room or the address is full; or
  // closes the newcomer at once (closed_for_room) when it stands most in the way.
  explicit OpeningSlot(std::string key);
  OpeningSlot(OpeningSlot&&) noexcept = default;
  OpeningSlot& operator=(OpeningSlot&&) = delete;
  ~OpeningSlot() { leave(); }

  void on_first_message();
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
  // The place went to another connection: this one is to be closed.
  bool closed_for_room() const;
  // When a connection asked for the PIN must have paired.
  std::optional<std::chrono::steady_clock::time_point> pin_deadline() const;
  // Rung whenever one of the above may have changed.
  const std::shared_ptr<Wake>& wake() const { return wake_; }

 private:
  std::shared_ptr<detail::OpeningEntry> entry_;
  std::shared_ptr<Wake> wake_;
  std::optional<std::string> unconfirmed_;
  bool heard_ = false;
  bool asked_ = false;
  bool welcomed_ = false;
};

}  // namespace ks
