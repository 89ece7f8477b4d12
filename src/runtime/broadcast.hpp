#pragma once
// runtime/: the concurrency pieces below everything: broadcast channel, wake and the blocking pool.
//
// Bounded multi-receiver channel: every receiver sees every item sent after it
// subscribed. A receiver that falls more than `capacity` items behind loses the
// oldest ones and is told once how many it missed. The channel closes for a
// receiver once no sender is left and it has read what was kept.
//
// Senders may be used from any thread. Receivers belong to one task each and
// offer try_receive (never waits) and receive (an Asio awaitable).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake.hpp"

namespace ks {

// The receiver fell behind: `missed` items were lost; the next item is the oldest kept.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// No sender is left and every kept item has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastCore {
  struct Slot {
    T value;
    std::size_t unread;  // receivers that have not read this item yet
  };
  struct Reader {
    std::uint64_t next;  // sequence number of the next item to read
    std::shared_ptr<Wake> wake;
  };

  explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  void trim() {
    while (!ring.empty() && ring.front().unread == 0) {
      ring.pop_front();
      ++head;
    }
  }
  void wake_all() {
    for (Reader* r : readers) r->wake->notify();
  }

  std::mutex m;
  const std::size_t capacity;
  std::deque<Slot> ring;
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t senders = 0;
  std::vector<Reader*> readers;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      core_ = std::move(other.core_);
      reader_ = std::move(other.reader_);
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  bool valid() const { return core_ != nullptr; }

  // The next item, a lag notice or the closure; nothing when no item is ready yet.
  std::optional<Received<T>> try_receive() {
    auto& c = *core_;
    std::lock_guard lock(c.m);
    if (reader_->next < c.head) {
      Lagged lag{c.head - reader_->next};
      reader_->next = c.head;
      return Received<T>(lag);
    }
    if (reader_->next < c.tail) {
      auto& slot = c.ring[reader_->next - c.head];
      ++reader_->next;
      if (--slot.unread == 0) {
        // The last reader of this item may take it instead of copying.
        Received<T> out(std::in_place_index<0>, std::move(slot.value));
        c.trim();
        return out;
      }
      return Received<T>(std::in_place_index<0>, slot.value);
    }
    if (c.senders == 0) return Received<T>(Closed{});
    return std::nullopt;
  }

  // True when try_receive would return something.
  bool ready() const {
    auto& c = *core_;
    std::lock_guard lock(c.m);
    return reader_->next < c.tail || c.senders == 0;
  }

  // Waits for the next item, lag notice or closure.
  boost::asio::awaitable<Received<T>> receive() {
    for (;;) {
      if (auto r = try_receive()) co_return std::move(*r);
      co_await wake_->wait();
    }
  }

  // Rings `wake` (instead of this receiver's own) whenever something may be ready,
  // so that one task can wait on several sources. receive() then waits on it too.
  void notify_on(std::shared_ptr<Wake> wake) {
    std::lock_guard lock(core_->m);
    wake_ = wake;
    reader_->wake = std::move(wake);
    reader_->wake->notify();  // something may already be waiting
  }

 private:
  friend class BroadcastSender<T>;
  using Core = detail::BroadcastCore<T>;

  // Called with the core's lock held.
  BroadcastReceiver(std::shared_ptr<Core> core)
      : core_(std::move(core)), wake_(std::make_shared<Wake>()),
        reader_(std::make_unique<typename Core::Reader>(typename Core::Reader{core_->tail, wake_})) {
    core_->readers.push_back(reader_.get());
  }

  void leave() {
    if (!core_) return;
    auto& c = *core_;
    {
      std::lock_guard lock(c.m);
      std::erase(c.readers, reader_.get());
      for (auto seq = std::max(reader_->next, c.head); seq < c.tail; ++seq) --c.ring[seq - c.head].unread;
      c.trim();
      if (c.readers.empty()) {
        // Nobody can read what is kept any more.
        c.head = c.tail;
        c.ring.clear();
      }
    }
    core_.reset();
    reader_.reset();
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Wake> wake_;
  std::unique_ptr<typename Core::Reader> reader_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->m);
      ++core_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  bool valid() const { return core_ != nullptr; }

  // Hands the item to every current receiver; returns how many there were.
  // With none, the item is dropped.
  std::size_t send(T value) const {
    auto& c = *core_;
    std::lock_guard lock(c.m);
    if (c.readers.empty()) return 0;
    if (c.ring.size() == c.capacity) {
      c.ring.pop_front();
      ++c.head;
    }
    c.ring.push_back({std::move(value), c.readers.size()});
    ++c.tail;
    c.wake_all();
    return c.readers.size();
  }

  // A receiver that sees every item sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(core_->m);
    return BroadcastReceiver<T>(core_);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->m);
    return core_->readers.size();
  }

 private:
  template <class U>
  friend struct Broadcast;
  using Core = detail::BroadcastCore<T>;

  explicit BroadcastSender(std::shared_ptr<Core> core) : core_(std::move(core)) { ++core_->senders; }

  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      if (--core_->senders == 0) core_->wake_all();
    }
    core_.reset();
  }

  std::shared_ptr<Core> core_;
};

template <class T>
struct Broadcast {
  using Sender = BroadcastSender<T>;
  using Receiver = BroadcastReceiver<T>;

  // A new channel with its first sender and first receiver.
  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    Sender tx(std::make_shared<detail::BroadcastCore<T>>(capacity));
    Receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace ks
