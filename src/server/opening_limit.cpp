#include "server/opening_limit.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "logging/log.hpp"
#include "runtime/once_per.hpp"

namespace ks {

using Clock = std::chrono::steady_clock;

namespace detail {

struct OpeningEntry {
  std::string key;
  std::shared_ptr<Wake> wake;
  OpeningStage stage = OpeningStage::Arriving;
  Clock::time_point since = Clock::now();
  bool in_room = true;
  bool closed_for_room = false;
};

}  // namespace detail

namespace {

using detail::OpeningEntry;
constexpr std::string_view kTarget = "kestrown_server::server";

int closing_order(OpeningStage stage) {
  switch (stage) {
    case OpeningStage::AskedForPin: return 0;
    case OpeningStage::Arriving: return 1;
    case OpeningStage::Heard: return 2;
  }
  return 2;
}

struct Room {
  std::mutex m;
  std::vector<std::shared_ptr<OpeningEntry>> entries;

  std::size_t held_by(std::string_view key) const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e->key == key; }));
  }

  // Takes a place back for a newcomer; called with the lock held.
  std::shared_ptr<OpeningEntry> close_one(std::optional<std::string_view> key) {
    std::vector<OpeningView> views;
    views.reserve(entries.size());
    for (const auto& e : entries) views.push_back({e->key, e->stage, e->since});
    const auto pick = opening_to_close(views, key);
    if (!pick) return nullptr;
    auto closed = entries[*pick];
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*pick));
    closed->in_room = false;
    closed->closed_for_room = true;
    return closed;
  }
};

Room& room() {
  static Room r;
  return r;
}

}  // namespace

std::optional<std::size_t> opening_to_close(std::span<const OpeningView> openings, std::optional<std::string_view> key) {
  std::vector<std::size_t> crowd(openings.size());
  for (std::size_t i = 0; i < openings.size(); ++i)
    crowd[i] = static_cast<std::size_t>(
        std::count_if(openings.begin(), openings.end(), [&](const OpeningView& o) { return o.key == openings[i].key; }));
  // True when `a` is to be closed before `b`.
  auto before = [&](std::size_t a, std::size_t b) {
    const auto &x = openings[a], &y = openings[b];
    if (closing_order(x.stage) != closing_order(y.stage)) return closing_order(x.stage) < closing_order(y.stage);
    if (x.stage == OpeningStage::Arriving && crowd[a] != crowd[b]) return crowd[a] > crowd[b];
    return x.since < y.since;
  };
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < openings.size(); ++i) {
    if (key && openings[i].key != *key) continue;
    if (!pick || before(i, *pick)) pick = i;
  }
  return pick;
}

OpeningSlot::OpeningSlot(std::string key) : wake_(std::make_shared<Wake>()) {
  entry_ = std::make_shared<OpeningEntry>();
  entry_->key = std::move(key);
  entry_->wake = wake_;
  std::shared_ptr<OpeningEntry> for_address, for_room;
  {
    auto& r = room();
    std::lock_guard lock(r.m);
    if (r.held_by(entry_->key) >= kMaxOpeningsPerAddress) for_address = r.close_one(entry_->key);
    if (r.entries.size() >= kMaxOpenings) for_room = r.close_one(std::nullopt);
    r.entries.push_back(entry_);
  }
  if (for_address) {
    for_address->wake->notify();
    static OncePer warning(std::chrono::minutes(1));
    if (auto held_back = warning.due())
      log::warn(kTarget, "{} connections without a welcome from {}: closing one to make room ({} more closed since the last warning)",
                kMaxOpeningsPerAddress, entry_->key, *held_back);
  }
  if (for_room) {
    for_room->wake->notify();
    static OncePer warning(std::chrono::minutes(1));
    if (auto held_back = warning.due())
      log::warn(kTarget, "{} connections without a welcome: closing one to make room ({} more closed since the last warning)",
                kMaxOpenings, *held_back);
  }
}

void OpeningSlot::on_first_message() {
  if (std::exchange(heard_, true)) return;
  std::lock_guard lock(room().m);
  if (entry_->stage != OpeningStage::Arriving) return;
  entry_->stage = OpeningStage::Heard;
  entry_->since = Clock::now();
}

void OpeningSlot::on_pair_required() {
  if (std::exchange(asked_, true)) return;
  {
    std::lock_guard lock(room().m);
    entry_->stage = OpeningStage::AskedForPin;
    entry_->since = Clock::now();
  }
  wake_->notify();
}

void OpeningSlot::on_welcome() {
  welcomed_ = true;
  leave();
}

void OpeningSlot::leave() {
  if (!entry_) return;  // moved from
  {
    auto& r = room();
    std::lock_guard lock(r.m);
    if (!entry_->in_room) return;
    entry_->in_room = false;
    std::erase(r.entries, entry_);
  }
  wake_->notify();
}

bool OpeningSlot::in_room() const {
  std::lock_guard lock(room().m);
  return entry_->in_room;
}

bool OpeningSlot::closed_for_room() const {
  std::lock_guard lock(room().m);
  return entry_->closed_for_room;
}

std::optional<Clock::time_point> OpeningSlot::pin_deadline() const {
  std::lock_guard lock(room().m);
  if (entry_->stage != OpeningStage::AskedForPin) return std::nullopt;
  return entry_->since + kPinWait;
}

}  // namespace ks
