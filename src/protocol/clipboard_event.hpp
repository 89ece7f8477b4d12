#pragma once
// One clipboard change as the watcher publishes it to every session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks {

struct ClipboardEvent {
  // Absent when reading failed or the clipboard text is empty.
  std::optional<std::string> text;
  // A PNG at most 1400 px wide; absent when there is no usable image.
  std::optional<std::vector<std::uint8_t>> png;
  // Always false on Linux: the helpers cannot tell a concealed entry.
  bool concealed = false;

  bool operator==(const ClipboardEvent&) const = default;
};

}  // namespace ks
