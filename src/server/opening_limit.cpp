#include "server/opening_limit.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <unordered_map>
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
  Clock::time_point asked{};  // the first pair_required
  bool in_room = true;
  bool closed_for_room = false;
};

}  // namespace detail

namespace {

using detail::OpeningEntry;
constexpr std::string_view kTarget = "kestrown_server::server";
// Addresses whose closes are remembered; beyond it a new address counts none, as it would
// once its memory ran out.
constexpr std::size_t kRememberedAddresses = 1024;

// What stands more in the way is closed first.
struct Standing {
  int progress;        // lower first
  std::size_t weight;  // higher first
  bool operator==(const Standing&) const = default;
  bool before(const Standing& o) const { return progress != o.progress ? progress < o.progress : weight > o.weight; }
};

struct Closes {
  std::size_t count = 0;
  Clock::time_point last{};
};

struct Room {
  std::mutex m;
  std::vector<std::shared_ptr<OpeningEntry>> entries;
  std::unordered_map<std::string, Closes> closes;
  std::minstd_rand rng{std::random_device{}()};

  std::size_t held_by(std::string_view key) const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e->key == key; }));
  }

  std::size_t closed_lately(const std::string& key, Clock::time_point now) const {
    const auto it = closes.find(key);
    return it == closes.end() || now - it->second.last >= kClosedMemory ? 0 : it->second.count;
  }

  void count_close(const std::string& key, Clock::time_point now) {
    auto it = closes.find(key);
    if (it == closes.end()) {
      if (closes.size() >= kRememberedAddresses)
        std::erase_if(closes, [&](const auto& c) { return now - c.second.last >= kClosedMemory; });
      if (closes.size() >= kRememberedAddresses) return;
      it = closes.emplace(key, Closes{}).first;
    }
    if (now - it->second.last >= kClosedMemory) it->second.count = 0;
    ++it->second.count;
    it->second.last = now;
  }

  // Makes room for `newcomer`, among the openings from `key` when given; called with the lock
  // held. The connection closed, or nothing when it was the newcomer.
  std::shared_ptr<OpeningEntry> close_one(const std::shared_ptr<OpeningEntry>& newcomer,
                                          std::optional<std::string_view> key, Clock::time_point now) {
    std::vector<OpeningView> views;
    views.reserve(entries.size());
    for (const auto& e : entries) views.push_back({e->key, e->stage, closed_lately(e->key, now)});
    const OpeningView incoming{newcomer->key, OpeningStage::Arriving, closed_lately(newcomer->key, now)};
    const auto pick = opening_to_close(views, incoming, key, rng());
    const bool newcomer_goes = pick >= entries.size();
    auto closed = newcomer_goes ? newcomer : entries[pick];
    if (!newcomer_goes) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pick));
    closed->in_room = false;
    closed->closed_for_room = true;
    count_close(closed->key, now);
    return newcomer_goes ? nullptr : closed;
  }
};

Room& room() {
  static Room r;
  return r;
}

}  // namespace

std::size_t opening_to_close(std::span<const OpeningView> openings, const OpeningView& newcomer,
                             std::optional<std::string_view> key, std::size_t draw) {
  // Places held per address, the newcomer's included.
  std::vector<std::string_view> keys;
  keys.reserve(openings.size() + 1);
  for (const auto& o : openings) keys.push_back(o.key);
  keys.push_back(newcomer.key);
  std::sort(keys.begin(), keys.end());
  auto held = [&](std::string_view k) {
    const auto [from, to] = std::equal_range(keys.begin(), keys.end(), k);
    return static_cast<std::size_t>(to - from);
  };
  auto standing = [&](const OpeningView& o) {
    return Standing{static_cast<int>(o.stage), held(o.key) + o.closed_lately};
  };
  std::vector<std::size_t> equals;
  std::optional<Standing> best;
  for (std::size_t i = 0; i < openings.size(); ++i) {
    const auto& o = openings[i];
    if (o.stage == OpeningStage::Accepted || (key && o.key != *key)) continue;
    const auto s = standing(o);
    if (best && best->before(s)) continue;
    if (!best || s.before(*best)) {
      best = s;
      equals.clear();
    }
    equals.push_back(i);
  }
  if (equals.empty()) return openings.size();
  const auto pick = equals[draw % equals.size()];
  // Its address outweighs the worst of them: a stranger coming back, not a phone.
  if (!key && standing(newcomer).weight > best->weight) return openings.size();
  return pick;
}

OpeningSlot::OpeningSlot(std::string key) : wake_(std::make_shared<Wake>()) {
  entry_ = std::make_shared<OpeningEntry>();
  entry_->key = std::move(key);
  entry_->wake = wake_;
  std::shared_ptr<OpeningEntry> for_address, for_room;
  bool made_room = false, for_address_full = false;
  {
    auto& r = room();
    std::lock_guard lock(r.m);
    const auto now = Clock::now();
    if (r.held_by(entry_->key) >= kMaxOpeningsPerAddress) {
      for_address = r.close_one(entry_, entry_->key, now);
      made_room = for_address_full = true;
    }
    if (!entry_->closed_for_room && r.entries.size() >= kMaxOpenings) {
      for_room = r.close_one(entry_, std::nullopt, now);
      made_room = true;
    }
    if (!entry_->closed_for_room) r.entries.push_back(entry_);
  }
  if (for_address) for_address->wake->notify();
  if (for_room) for_room->wake->notify();
  if (!made_room) return;
  if (for_address_full) {
    static OncePer warning(std::chrono::minutes(1));
    if (auto held_back = warning.due())
      log::warn(kTarget, "{} connections without a welcome from {}: closing one to make room ({} more closed since the last warning)",
                kMaxOpeningsPerAddress, entry_->key, *held_back);
  } else {
    static OncePer warning(std::chrono::minutes(1));
    if (auto held_back = warning.due())
      log::warn(kTarget, "{} connections without a welcome: closing one to make room ({} more closed since the last warning)",
                kMaxOpenings, *held_back);
  }
}

void OpeningSlot::on_first_message() {
  if (std::exchange(heard_, true)) return;
  std::lock_guard lock(room().m);
  if (entry_->stage == OpeningStage::Arriving) entry_->stage = OpeningStage::Heard;
}

void OpeningSlot::on_pair_required() {
  if (std::exchange(asked_, true)) return;
  {
    std::lock_guard lock(room().m);
    if (entry_->stage == OpeningStage::Accepted) return;
    entry_->stage = OpeningStage::AskedForPin;
    entry_->asked = Clock::now();
  }
  wake_->notify();
}

bool OpeningSlot::on_accepted() {
  {
    std::lock_guard lock(room().m);
    if (entry_->closed_for_room) return false;
    entry_->stage = OpeningStage::Accepted;
  }
  wake_->notify();
  return true;
}

void OpeningSlot::on_pairing_saved(std::string token) { unconfirmed_ = std::move(token); }

void OpeningSlot::on_pair_ok_written() { unconfirmed_.reset(); }

std::optional<std::string> OpeningSlot::unconfirmed_pairing() const { return unconfirmed_; }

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
  return entry_->asked + kPinWait;
}

}  // namespace ks
