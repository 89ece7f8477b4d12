/*
 * Throttles repeats of one event. Level, target and message hash to a key that owns a slot in a
 * fixed table, and within one second only the first kPerSecond admits pass while later ones are
 * only counted. A slot's count reaches report when its second ends, either through a sweep or when
 * another key takes the slot over. All of it runs under mutex_.
 */
#include "logging/flood_gate.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace ks::log {
namespace {

constexpr auto kWindow = std::chrono::seconds(1);
constexpr std::size_t kSummaryChars = 120;

// FNV-1a over the level, the target, a separator and the message.
std::uint64_t key_of(int level, std::string_view target, std::string_view message) {
  std::uint64_t h = (1469598103934665603ull ^ static_cast<unsigned>(level)) * 1099511628211ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(target);
  // A marker between target and message, so moving characters across that boundary changes the
  // key.
  h = (h ^ 0xff) * 1099511628211ull;
  mix(message);
  return h | 1;  // 0 marks an empty slot
}

}  // namespace

void FloodGate::close_slot(Slot& slot, const Report& report) {
  if (slot.held > 0) report(Held{slot.level, std::move(slot.target), std::move(slot.message), slot.held});
  slot = Slot{};
}

FloodGate::Slot& FloodGate::slot_for(std::uint64_t key, Clock::time_point now, const Report& report) {
  // The event's own slot among a few neighbours, else a free or finished one, else the oldest.
  Slot* pick = nullptr;
  bool pick_free = false;
  for (std::size_t i = 0; i < kProbe; ++i) {
    Slot& s = slots_[(key + i) % kSlots];
    if (s.key == key) {
      if (now - s.start < kWindow) return s;
      pick = &s;
      break;
    }
    if (s.key == 0 || now - s.start >= kWindow) {
      // A free or expired slot beats any live one, and the first such slot in the probe wins.
      if (!pick_free) pick = &s, pick_free = true;
    } else if (!pick_free && (!pick || s.start < pick->start)) {
      pick = &s;
    }
  }
  // Taking over a live slot reports its count now, before its second is over.
  close_slot(*pick, report);
  pick->key = key;
  pick->start = now;
  return *pick;
}

void FloodGate::sweep_locked(Clock::time_point now, const Report& report) {
  for (auto& s : slots_)
    if (s.key != 0 && now - s.start >= kWindow) close_slot(s, report);
  next_sweep_ = now + kWindow;
}

void FloodGate::sweep(Clock::time_point now, const Report& report) {
  std::lock_guard lock(mutex_);
  sweep_locked(now, report);
}

bool FloodGate::admit(int level, std::string_view target, std::string_view message, Clock::time_point now,
                      const Report& report) {
  const std::uint64_t key = key_of(level, target, message);
  std::lock_guard lock(mutex_);
  if (now >= next_sweep_) sweep_locked(now, report);
  Slot& slot = slot_for(key, now, report);
  // With kPerSecond 20, the 21st event of a second returns false and stores the text; later ones
  // only add to held.
  if (++slot.seen <= kPerSecond) return true;
  if (slot.held++ == 0) {
    slot.level = level;
    slot.target = target;
    slot.message = cut_text(message, kSummaryChars);
  }
  return false;
}

std::string held_summary(const FloodGate::Held& held) {
  return fmt::format("\u2026 {} more like this: {}", held.count, held.message);
}

}  // namespace ks::log
