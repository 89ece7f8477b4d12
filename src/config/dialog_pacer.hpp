#pragma once
// Who gets an approval dialog, and when. A dialog that was denied or went unanswered rests its
// address (an IPv4 or IPv6 address) for 5 minutes: its phones go straight to the PIN, so a
// stranger's hello flood cannot keep the desktop's one dialog to itself. Three such dialogs
// within 10 minutes, from whatever addresses, rest the dialog for everyone for 10 minutes; the
// PIN still works meanwhile. An approval counts for nothing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace ks {

struct DialogTurn {
  enum class Kind {
    Ask,              // show the dialog
    AddressResting,   // this address had a dialog denied or unanswered lately
    EveryoneResting,  // too many dialogs were denied or unanswered lately
  };
  Kind kind = Kind::Ask;
  std::chrono::seconds left{0};  // resting: how much longer
};

enum class DialogEnd { Approved, Denied, Unanswered };

class DialogPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kAddressRest{5 * 60};
  static constexpr std::chrono::seconds kWindow{10 * 60};
  static constexpr std::size_t kRefusedForEveryone = 3;
  static constexpr std::chrono::seconds kEveryoneRest{10 * 60};

  // Whether a phone from `peer` may be shown the dialog now.
  DialogTurn turn(const std::string& peer, Clock::time_point now);
  // How the dialog shown for `peer` ended; gives the rest for everyone that this began, zero when none.
  std::chrono::seconds ended(const std::string& peer, DialogEnd end, Clock::time_point now);
  // How much longer every dialog is refused; zero when dialogs are shown.
  std::chrono::seconds paused_for(Clock::time_point now) const;
  // Addresses remembered (bounded: each is forgotten when its rest ends).
  std::size_t addresses() const { return resting_.size(); }

 private:
  void forget_old(Clock::time_point now);

  std::unordered_map<std::string, Clock::time_point> resting_;  // address: end of its rest
  std::deque<Clock::time_point> refused_;                       // denied or unanswered within the window
  Clock::time_point everyone_until_{};
};

}  // namespace ks
