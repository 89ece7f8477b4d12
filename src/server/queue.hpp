#pragma once
// Bounded first-in-first-out queue between coroutines: many senders (on any
// thread), one receiver. Sending waits for room: a free slot and, when the
// queue has a byte bound, room for the item's bytes (an item larger than the
// bound still goes into an empty queue). The queue closes for the receiver
// once every sender is gone, and for the senders once the receiver closed it
// or went away. Free room counts slots reserved by senders that are in the
// middle of putting an item in.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake.hpp"

namespace ks {

namespace detail {

template <class T>
struct QueueCore {
  using Weigh = std::size_t (*)(const T&);
  QueueCore(std::size_t cap, std::size_t bound, Weigh w) : capacity(cap), max_bytes(bound), weigh(w) {}

  std::size_t weight(const T& item) const { return weigh ? weigh(item) : 0; }
  bool has_room(std::size_t n) const {
    if (items.size() + reserved >= capacity) return false;
    const std::size_t held = bytes + reserved_bytes;
    return max_bytes == 0 || held == 0 || held + n <= max_bytes;
  }
  // No sender left and no slot reserved: nothing more can be put in.
  bool no_more_coming() const { return senders == 0 && reserved == 0; }
  void pushed(T item) {
    bytes += weight(item);
    items.push_back(std::move(item));
  }
  void set_max_bytes(std::size_t n) {
    std::lock_guard lock(m);
    max_bytes = n;
    wake_senders();
  }
  // Called with the lock held.
  void wake_senders() {
    for (auto& w : waiting_senders) w->notify();
    waiting_senders.clear();
  }

  std::mutex m;
  const std::size_t capacity;
  std::size_t max_bytes;  // 0: slots only
  const Weigh weigh;
  std::deque<T> items;
  std::size_t bytes = 0;  // the weight of `items`
  std::size_t reserved = 0;
  std::size_t reserved_bytes = 0;
  std::size_t senders = 0;
  bool receiving = true;  // false once the receiver closed the queue or went away
  std::shared_ptr<Wake> receiver_wake = std::make_shared<Wake>();
  std::vector<std::shared_ptr<Wake>> waiting_senders;
};

}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity, std::size_t max_bytes = 0,
                                                       std::size_t (*weigh)(const T&) = nullptr);

// One slot (and room for its bytes) held for a sender; send() fills it, dropping the permit frees it.
template <class T>
class QueuePermit {
 public:
  QueuePermit(QueuePermit&& other) noexcept : core_(std::move(other.core_)), bytes_(other.bytes_) {}
  QueuePermit& operator=(QueuePermit&& other) noexcept {
    if (this != &other) {
      give_back();
      core_ = std::move(other.core_);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~QueuePermit() { give_back(); }

  // Puts the item in the reserved slot; it is dropped when the queue closed meanwhile.
  void send(T item) && {
    auto core = std::move(core_);
    std::lock_guard lock(core->m);
    --core->reserved;
    core->reserved_bytes -= bytes_;
    if (!core->receiving) return;
    core->pushed(std::move(item));
    core->receiver_wake->notify();
  }

 private:
  friend class QueueSender<T>;
  QueuePermit(std::shared_ptr<detail::QueueCore<T>> core, std::size_t bytes) : core_(std::move(core)), bytes_(bytes) {}

  void give_back() {
    if (!core_) return;
    auto core = std::move(core_);
    std::lock_guard lock(core->m);
    --core->reserved;
    core->reserved_bytes -= bytes_;
    core->wake_senders();
    core->receiver_wake->notify();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
  std::size_t bytes_ = 0;
};

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->m);
      ++core_->senders;
    }
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSender() { release(); }

  bool valid() const { return core_ != nullptr; }

  // Never waits: false when the queue is full or closed (the item is dropped).
  bool try_send(T item) const { return push_now(item) == Push::Done; }

  // Waits for a free slot and room for `bytes`, and holds them; nothing when the queue is closed.
  boost::asio::awaitable<std::optional<QueuePermit<T>>> reserve(std::size_t bytes = 0) const {
    std::shared_ptr<Wake> wake;  // made only when the queue is full
    for (;;) {
      {
        std::lock_guard lock(core_->m);
        if (!core_->receiving) co_return std::nullopt;
        if (core_->has_room(bytes)) {
          ++core_->reserved;
          core_->reserved_bytes += bytes;
          co_return QueuePermit<T>(core_, bytes);
        }
        if (!wake) wake = std::make_shared<Wake>();
        core_->waiting_senders.push_back(wake);
      }
      co_await wake->wait();
    }
  }

  // Waits for room, then puts the item in; false when the queue is closed.
  boost::asio::awaitable<bool> send(T item) const {
    // With room to spare, in at once, without a permit.
    if (const Push now = push_now(item); now != Push::Full) co_return now == Push::Done;
    auto permit = co_await reserve(core_->weight(item));
    if (!permit) co_return false;
    std::move(*permit).send(std::move(item));
    co_return true;
  }

  // Slots neither filled nor reserved.
  std::size_t free_room() const {
    std::lock_guard lock(core_->m);
    return core_->capacity - core_->items.size() - core_->reserved;
  }

  bool closed() const {
    std::lock_guard lock(core_->m);
    return !core_->receiving;
  }

  // A new byte bound (0: slots only); a sender waiting for room looks again.
  void set_byte_bound(std::size_t max_bytes) const { core_->set_max_bytes(max_bytes); }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t, std::size_t, std::size_t (*)(const U&));

  enum class Push { Done, Full, Closed };
  // Puts the item in when there is room now; it stays with the caller otherwise.
  Push push_now(T& item) const {
    std::lock_guard lock(core_->m);
    if (!core_->receiving) return Push::Closed;
    if (!core_->has_room(core_->weight(item))) return Push::Full;
    core_->pushed(std::move(item));
    core_->receiver_wake->notify();
    return Push::Done;
  }

  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) { ++core_->senders; }

  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      if (--core_->senders == 0) core_->receiver_wake->notify();
    }
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueReceiver() { leave(); }

  bool valid() const { return core_ != nullptr; }

  // The next item, if one is there.
  std::optional<T> try_receive() {
    std::lock_guard lock(core_->m);
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    core_->bytes -= core_->weight(item);
    if (!core_->waiting_senders.empty()) core_->wake_senders();
    return item;
  }

  // True when try_receive has an item or the queue is finished: what a poll would find.
  bool ready() const {
    std::lock_guard lock(core_->m);
    return !core_->items.empty() || core_->no_more_coming();
  }

  // True once nothing more can arrive: no sender left and nothing kept.
  bool finished() const {
    std::lock_guard lock(core_->m);
    return core_->items.empty() && core_->no_more_coming();
  }

  // The next item, or nothing once the queue is finished.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (finished()) co_return std::nullopt;
      co_await wake()->wait();
    }
  }

  // Refuses further items (senders drop them); what is queued can still be read.
  void close() {
    std::lock_guard lock(core_->m);
    core_->receiving = false;
    core_->wake_senders();
    core_->receiver_wake->notify();
  }

  // A new byte bound (0: slots only); a sender waiting for room looks again.
  void set_byte_bound(std::size_t max_bytes) { core_->set_max_bytes(max_bytes); }

  // Items queued now.
  std::size_t size() const {
    std::lock_guard lock(core_->m);
    return core_->items.size();
  }

  // Rings `wake` instead of the receiver's own whenever something may have arrived.
  void notify_on(std::shared_ptr<Wake> wake) {
    std::lock_guard lock(core_->m);
    core_->receiver_wake = std::move(wake);
    core_->receiver_wake->notify();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t, std::size_t, std::size_t (*)(const U&));
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<Wake> wake() const {
    std::lock_guard lock(core_->m);
    return core_->receiver_wake;
  }

  void leave() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      core_->receiving = false;
      core_->items.clear();
      core_->bytes = 0;
      core_->wake_senders();
    }
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

// `weigh` gives an item's bytes for the bound `max_bytes` (0: no byte bound).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity, std::size_t max_bytes,
                                                       std::size_t (*weigh)(const T&)) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity, max_bytes, weigh);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace ks
