#include "server/opening_limit.hpp"

#include <atomic>
#include <chrono>

#include "logging/log.hpp"
#include "runtime/once_per.hpp"

namespace ks {

namespace {

std::atomic<int> openings{0};

}  // namespace

void OpeningSlot::release() {
  if (std::exchange(held_, false)) openings.fetch_sub(1);
}

std::optional<OpeningSlot> take_opening_slot() {
  if (openings.fetch_add(1) < kMaxOpenings) return OpeningSlot();
  openings.fetch_sub(1);
  static OncePer warning(std::chrono::minutes(1));
  if (auto held_back = warning.due())
    log::warn("kestrown_server::server",
              "{} connections without a welcome: closing new ones ({} more closed since the last warning)",
              kMaxOpenings, *held_back);
  return std::nullopt;
}

}  // namespace ks
