#pragma once
// Connections in their opening (accepted, no welcome yet) across the server: a flood of
// peers that never pair must not take the room that phones need.

#include <optional>
#include <utility>

namespace ks {

inline constexpr int kMaxOpenings = 64;

// One connection's place among the openings, given back on release() or destruction.
class OpeningSlot {
 public:
  OpeningSlot(OpeningSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  OpeningSlot& operator=(OpeningSlot&&) = delete;
  ~OpeningSlot() { release(); }
  void release();

 private:
  friend std::optional<OpeningSlot> take_opening_slot();
  OpeningSlot() = default;
  bool held_ = true;
};

// A place, or nothing (and a warning at most once a minute) when kMaxOpenings are taken.
std::optional<OpeningSlot> take_opening_slot();

}  // namespace ks
