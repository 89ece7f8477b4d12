#pragma once
// Connections in their opening (accepted, no welcome yet) across the server. Strangers that
// never pair must not keep a phone out: when the places are full, or one address holds its
// share, a newcomer still gets in and the connection that stands longest in the way is closed.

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

enum class OpeningStage {
  Arriving,     // nothing read yet: the upgrade or the hello is still on its way
  Heard,        // its first message came: a token being checked, or a dialog at the computer
  AskedForPin,  // pair_required went out
};

struct OpeningView {
  std::string_view key;  // the address, as pin_peer_key gives it
  OpeningStage stage;
  std::chrono::steady_clock::time_point since;  // accepted, first message read, or first pair_required
};

// Which of `openings` to close for a newcomer, among those from `key` when given: the one that
// has waited longest for its PIN; else, of those still arriving, the oldest from the address that
// holds most places (a phone on its way holds one, a flood many); else the oldest heard.
std::optional<std::size_t> opening_to_close(std::span<const OpeningView> openings,
                                            std::optional<std::string_view> key = std::nullopt);

namespace detail {
struct OpeningEntry;
}

// One connection's place among the openings, from its accept to its welcome. Taken where
// connections are accepted, so that age is the order of accepting; then used on the
// connection's own thread, while another connection may take the place away.
class OpeningSlot {
 public:
  // Always a place: when the room or the address is full, another connection's is taken back.
  explicit OpeningSlot(std::string key);
  OpeningSlot(OpeningSlot&&) noexcept = default;
  OpeningSlot& operator=(OpeningSlot&&) = delete;
  ~OpeningSlot() { leave(); }

  void on_first_message();
  void on_pair_required();
  // Gives the place back: the phone is in.
  void on_welcome();
  bool welcomed() const { return welcomed_; }
  // Gives the place back, if it is still held.
  void leave();

  bool in_room() const;
  // The place went to a newcomer: the connection is to be closed.
  bool closed_for_room() const;
  // When a connection asked for the PIN must have paired.
  std::optional<std::chrono::steady_clock::time_point> pin_deadline() const;
  // Rung whenever one of the above may have changed.
  const std::shared_ptr<Wake>& wake() const { return wake_; }

 private:
  std::shared_ptr<detail::OpeningEntry> entry_;
  std::shared_ptr<Wake> wake_;
  bool heard_ = false;
  bool asked_ = false;
  bool welcomed_ = false;
};

}  // namespace ks
