#pragma once
// A change of the focused application, forwarded to every authenticated phone.
// Nothing produces one on Linux yet; the channel exists so phones get them once something does.

#include <optional>
#include <string>

namespace ks {

inline constexpr std::size_t kFocusBroadcastSlots = 32;

struct FocusChange {
  std::string app;
  std::optional<std::string> bundle;
  bool operator==(const FocusChange&) const = default;
};

}  // namespace ks
