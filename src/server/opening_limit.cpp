/*
 * Keeps one process-wide list of openings, oldest first, under one mutex, and picks who loses a
 * place when a limit is reached. An OpeningSlot enters the list when built, advances its stage as
 * messages arrive, and leaves through leave, which a token hello, a welcome and the destructor all
 * call. A connection closed for another's sake is marked and woken after the mutex is released,
 * and its owner then reads in_room, closed_for_room or refused.
 */
#include "server/opening_limit.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "logging/log.hpp"
#include "runtime/once_per.hpp"

namespace ks {

using Clock = std::chrono::steady_clock;

namespace detail {

// Shared by the owning slot and the room's list; stage, asked and the three flags are touched only
// under the room's mutex, since another connection may close this entry at any time.
struct OpeningEntry {
  std::string key;
  std::shared_ptr<Wake> wake;
  OpeningStage stage = OpeningStage::Arriving;
  Clock::time_point asked{};  // the first pair_required
  // in_room turns false once the entry leaves the list, whatever the reason; closed_for_room is
  // set only when the place was taken or refused, never by a plain leave.
  bool in_room = true;
  bool closed_for_room = false;
  bool refused = false;  // closed because no place was left for its hello
};

}  // namespace detail

namespace {

using detail::OpeningEntry;
constexpr std::string_view kTarget = "kestrown_server::server";

// Oldest first: places are kept in the order they were taken.
struct Room {
  std::mutex m;
  std::vector<std::shared_ptr<OpeningEntry>> entries;
  std::minstd_rand rng{std::random_device{}()};

  // Counts every stage, Accepted included, so an address whose eight places are all accepted still
  // reaches close_one, which then closes the newcomer.
  std::size_t held_by(std::string_view key) const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e->key == key; }));
  }

  std::size_t arrivals() const {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const auto& e) { return e->stage == OpeningStage::Arriving; }));
  }

  std::vector<OpeningView> views() const {
    std::vector<OpeningView> v;
    v.reserve(entries.size());
    for (const auto& e : entries) v.push_back({e->key, e->stage});
    return v;
  }

  // Makes room for `newcomer`, among the openings from `key` when given; called with the lock
  // held. The connection closed, or nothing when it was the newcomer.
  std::shared_ptr<OpeningEntry> close_one(const std::shared_ptr<OpeningEntry>& newcomer,
                                          std::optional<std::string_view> key) {
    const auto v = views();
    const auto pick = opening_to_close(v, key, rng());
    // A pick past the end means the newcomer loses: it is marked but returned as null, since it
    // was never pushed and its owner reads closed_for_room rather than being woken.
    const bool newcomer_goes = pick >= entries.size();
    auto closed = newcomer_goes ? newcomer : entries[pick];
    if (!newcomer_goes) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pick));
    closed->in_room = false;
    closed->closed_for_room = true;
    return newcomer_goes ? nullptr : closed;
  }
};

Room& room() {
  static Room r;
  return r;
}

}  // namespace

std::size_t opening_to_close(std::span<const OpeningView> openings, std::optional<std::string_view> key,
                             std::size_t draw) {
  if (!key) {
    // An arrival's standing is not known yet: whatever it is, the youngest are the ones whose
    // first message may be a moment away.
    const auto oldest = std::find_if(openings.begin(), openings.end(),
                                     [](const OpeningView& o) { return o.stage == OpeningStage::Arriving; });
    // Example: stages Heard, Arriving, Arriving give 1; with no arrival at all the result is
    // openings.size(), the newcomer.
    return static_cast<std::size_t>(oldest - openings.begin());
  }
  // Example for key "a" with stages Heard, Arriving, AskedForPin, Arriving: least is Arriving,
  // equals is {1, 3}, and draw 5 picks equals[5 % 2], index 3. Accepted entries and other keys
  // never take part.
  std::vector<std::size_t> equals;
  std::optional<OpeningStage> least;
  for (std::size_t i = 0; i < openings.size(); ++i) {
    const auto& o = openings[i];
    if (o.stage == OpeningStage::Accepted || o.key != *key) continue;
    if (least && *least < o.stage) continue;
    if (!least || o.stage < *least) {
      least = o.stage;
      equals.clear();
    }
    equals.push_back(i);
  }
  // Neither the oldest (a phone whose person is typing the PIN) nor the youngest (one that
  // just arrived): any of the equals.
  if (equals.empty()) return openings.size();
  return equals[draw % equals.size()];
}

bool hello_admitted(std::span<const OpeningView> openings) {
  const auto told = std::count_if(openings.begin(), openings.end(),
                                  [](const OpeningView& o) { return o.stage != OpeningStage::Arriving; });
  // Every stage but Arriving counts, Accepted included: a hello is admitted while fewer than 64
  // such places are held.
  return static_cast<std::size_t>(told) < kMaxOpenings;
}

OpeningSlot::OpeningSlot(std::string key) : wake_(std::make_shared<Wake>()) {
  entry_ = std::make_shared<OpeningEntry>();
  entry_->key = std::move(key);
  entry_->wake = wake_;
  std::shared_ptr<OpeningEntry> for_address, for_arrival;
  bool made_room = false, for_address_full = false;
  {
    auto& r = room();
    std::lock_guard lock(r.m);
    // The address limit is checked first; when it closes the newcomer, the arrivals' check and the
    // push are skipped.
    if (r.held_by(entry_->key) >= kMaxOpeningsPerAddress) {
      for_address = r.close_one(entry_, entry_->key);
      made_room = for_address_full = true;
    }
    // An arrival the address check closed is already out of arrivals() here, so each limit closes
    // at most one connection.
    if (!entry_->closed_for_room && r.arrivals() >= kMaxArrivals) {
      for_arrival = r.close_one(entry_, std::nullopt);
      made_room = true;
    }
    if (!entry_->closed_for_room) r.entries.push_back(entry_);
  }
  if (for_address) for_address->wake->notify();
  if (for_arrival) for_arrival->wake->notify();
  if (!made_room) return;
  // When both limits closed something only the address warning is written; the two warnings have
  // separate OncePer objects, so neither holds back the other.
  if (for_address_full) {
    static OncePer warning(std::chrono::minutes(1));
    if (auto held_back = warning.due())
      log::warn(kTarget, "{} connections without a welcome from {}: closing one to make room ({} more closed since the last warning)",
                kMaxOpeningsPerAddress, entry_->key, *held_back);
  } else {
    static OncePer warning(std::chrono::minutes(1));
    if (auto held_back = warning.due())
      log::warn(kTarget,
                "{} connections that have sent nothing: closing the oldest to make room ({} more closed since the "
                "last warning)",
                kMaxArrivals, *held_back);
  }
}

void OpeningSlot::on_token_hello() { leave(); }

bool OpeningSlot::on_stranger_hello() {
  {
    auto& r = room();
    std::lock_guard lock(r.m);
    // Already out of the list: true after its own leave, false when its place was taken.
    if (!entry_->in_room) return !entry_->closed_for_room;
    if (entry_->stage != OpeningStage::Arriving) return true;
    // Counted without this one, which is still an arrival.
    if (hello_admitted(r.views())) {
      entry_->stage = OpeningStage::Heard;
      return true;
    }
    entry_->in_room = false;
    entry_->closed_for_room = entry_->refused = true;
    std::erase(r.entries, entry_);
  }
  wake_->notify();
  static OncePer warning(std::chrono::minutes(1));
  if (auto held_back = warning.due())
    log::warn(kTarget,
              "{} connections without a welcome have said hello: refusing a newcomer ({} more refused since the last "
              "warning)",
              kMaxOpenings, *held_back);
  return false;
}

void OpeningSlot::on_pair_required() {
  // Only the first pair_required sets the stage and the clock, so repeats never push the PIN
  // deadline back.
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
    // A place taken earlier is not given back; once Accepted, opening_to_close never picks the
    // entry, by key or as an arrival.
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

bool OpeningSlot::refused() const {
  std::lock_guard lock(room().m);
  return entry_->refused;
}

// Example: pair_required at t gives t plus two minutes; every other stage, Accepted included, has
// no deadline.
std::optional<Clock::time_point> OpeningSlot::pin_deadline() const {
  std::lock_guard lock(room().m);
  if (entry_->stage != OpeningStage::AskedForPin) return std::nullopt;
  return entry_->asked + kPinWait;
}

}  // namespace ks
