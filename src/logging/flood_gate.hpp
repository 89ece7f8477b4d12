#pragma once
// Keeps one event repeated in a flood from filling the log: past a number of events of the
// same level, target and message within a second, the rest are only counted, and the count is
// written as "… N more like this" once that second is over.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ks::log {

class FloodGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kPerSecond = 20;

  // A summary of events held back: what they were like and how many.
  struct Held {
    int level;
    std::string target;
    std::string message;
    std::size_t count;
  };
  using Report = std::function<void(const Held&)>;

  // Whether this event may be written. Summaries of seconds that are over are handed to
  // `report` first, under the gate's lock: `report` must not log.
  bool admit(int level, std::string_view target, std::string_view message, Clock::time_point now,
             const Report& report);
  // Hands the summaries of seconds that are over to `report`, for a flood that has stopped.
  void sweep(Clock::time_point now, const Report& report);

 private:
  struct Slot {
    std::uint64_t key = 0;
    Clock::time_point start{};
    std::size_t seen = 0;
    std::size_t held = 0;
    int level = 0;
    std::string target, message;  // kept only once something is held back
  };
  static constexpr std::size_t kSlots = 128;
  static constexpr std::size_t kProbe = 8;

  void close_slot(Slot& slot, const Report& report);
  Slot& slot_for(std::uint64_t key, Clock::time_point now, const Report& report);
  void sweep_locked(Clock::time_point now, const Report& report);

  std::mutex mutex_;
  std::array<Slot, kSlots> slots_{};
  Clock::time_point next_sweep_{};
};

// "… 37 more like this: " and the start of the message.
std::string held_summary(const FloodGate::Held& held);

}  // namespace ks::log
