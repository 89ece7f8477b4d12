#pragma once
// Lets one event through per period, for warnings that a flood would repeat on every
// connection; it counts the events it held back, so the next warning can say how many.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace ks {

class OncePer {
 public:
  explicit OncePer(std::chrono::steady_clock::duration period) : period_(period) {}

  // The number held back since the last one let through, when this one may pass.
  std::optional<std::uint64_t> due() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto next = next_.load(std::memory_order_relaxed);
    if (now < next || !next_.compare_exchange_strong(next, now + period_.count(), std::memory_order_relaxed)) {
      held_back_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return held_back_.exchange(0, std::memory_order_relaxed);
  }

 private:
  const std::chrono::steady_clock::duration period_;
  std::atomic<std::chrono::steady_clock::rep> next_{0};
  std::atomic<std::uint64_t> held_back_{0};
};

}  // namespace ks
