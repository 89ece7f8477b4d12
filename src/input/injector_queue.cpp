#include "input/injector_queue.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "input/async_signal.hpp"

namespace ks {

// A ring of slots made once, so that queuing and taking a request never
// allocates; the serving thread takes one request per event.
class RequestRing {
 public:
  explicit RequestRing(std::size_t capacity) : slots_(std::make_unique<std::optional<InjectorRequest>[]>(capacity)), capacity_(capacity) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(InjectorRequest&& request) {
    std::size_t tail = head_ + size_;
    if (tail >= capacity_) tail -= capacity_;
    slots_[tail].emplace(std::move(request));
    ++size_;
  }
  // Moves the oldest request into `out` and frees its slot.
  void pop_front_into(std::optional<InjectorRequest>& out) {
    auto& slot = slots_[head_];
    out.emplace(std::move(*slot));
    slot.reset();
    if (++head_ == capacity_) head_ = 0;
    --size_;
  }
  void clear() {
    while (size_ > 0) {
      slots_[head_].reset();
      if (++head_ == capacity_) head_ = 0;
      --size_;
    }
  }

 private:
  std::unique_ptr<std::optional<InjectorRequest>[]> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct InjectorQueue {
  explicit InjectorQueue(std::size_t cap) : capacity(cap), low_water(cap * 3 / 4), items(cap) {}

  const std::size_t capacity;
  // Waiting senders are woken once the queue has drained to here, so a busy
  // producer refills in bursts instead of being woken for every single slot.
  const std::size_t low_water;
  // Senders that began waiting for room since the receiver last woke them;
  // the receiver wakes them once, not again on every request it takes while
  // they are still on their way back to the lock.
  std::size_t waiting_senders = 0;
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  RequestRing items;
  std::vector<std::shared_ptr<AsyncSignal>> async_waiters;  // coroutines waiting for room
  bool closed = false;
  // The receiver sleeps on not_empty; only then does a sender need to signal it.
  bool receiver_asleep = false;

  // With the lock held: tries to put the request in. `wake` tells whether the
  // receiver must be signalled once the lock is let go.
  TrySend push_locked(InjectorRequest& request, bool& wake) {
    if (closed) return TrySend::Closed;
    if (items.size() >= capacity) return TrySend::Full;
    items.push_back(std::move(request));
    wake |= std::exchange(receiver_asleep, false);
    return TrySend::Sent;
  }

  void close() {
    std::vector<std::shared_ptr<AsyncSignal>> waiters;
    {
      std::lock_guard lock(mutex);
      closed = true;
      waiters.swap(async_waiters);
    }
    not_empty.notify_all();
    not_full.notify_all();
    for (auto& w : waiters) w->notify();
  }
};

struct InjectorSender::Handle {
  explicit Handle(std::shared_ptr<InjectorQueue> q) : queue(std::move(q)) {}
  ~Handle() { queue->close(); }
  std::shared_ptr<InjectorQueue> queue;
};

InjectorSender::InjectorSender(std::shared_ptr<InjectorQueue> queue)
    : handle_(std::make_shared<Handle>(std::move(queue))) {}

TrySend InjectorSender::try_send(InjectorRequest request) const {
  auto& q = *handle_->queue;
  TrySend r;
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    r = q.push_locked(request, wake);
  }
  if (wake) q.not_empty.notify_one();
  return r;
}

std::size_t InjectorSender::try_send_each(std::span<InjectorRequest> requests) const {
  auto& q = *handle_->queue;
  std::size_t sent = 0;
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    for (auto& request : requests) {
      if (q.push_locked(request, wake) != TrySend::Sent) break;  // full or closed: so are the rest
      ++sent;
    }
  }
  if (wake) q.not_empty.notify_one();
  return sent;
}

bool InjectorSender::send(InjectorRequest request) const {
  auto& q = *handle_->queue;
  bool wake = false;
  {
    std::unique_lock lock(q.mutex);
    while (!q.closed && q.items.size() >= q.capacity) {
      ++q.waiting_senders;
      q.not_full.wait(lock);
    }
    if (q.push_locked(request, wake) != TrySend::Sent) return false;
  }
  if (wake) q.not_empty.notify_one();
  return true;
}

boost::asio::awaitable<bool> InjectorSender::async_send(InjectorRequest request) const {
  auto& q = *handle_->queue;
  std::shared_ptr<AsyncSignal> signal;  // made only once the queue is found full
  for (;;) {
    TrySend r;
    bool wake = false;
    {
      std::lock_guard lock(q.mutex);
      r = q.push_locked(request, wake);
      if (r == TrySend::Full && signal) q.async_waiters.push_back(signal);
    }
    if (wake) q.not_empty.notify_one();
    if (r != TrySend::Full) co_return r == TrySend::Sent;
    if (!signal) {
      signal = std::make_shared<AsyncSignal>(co_await boost::asio::this_coro::executor);
      continue;
    }
    co_await signal->wait();
    signal = std::make_shared<AsyncSignal>(co_await boost::asio::this_coro::executor);
  }
}

InjectorReceiver::InjectorReceiver(std::shared_ptr<InjectorQueue> queue) : queue_(std::move(queue)) {}

InjectorReceiver::~InjectorReceiver() {
  if (!queue_) return;
  queue_->close();
  std::lock_guard lock(queue_->mutex);
  queue_->items.clear();  // the reply senders among them tell their waiters at once
}

std::optional<InjectorRequest> InjectorReceiver::receive() {
  auto& q = *queue_;
  std::optional<InjectorRequest> out;
  std::vector<std::shared_ptr<AsyncSignal>> waiters;  // stays empty, and unallocated, in the usual case
  bool wake_blocked = false;
  {
    std::unique_lock lock(q.mutex);
    while (!q.closed && q.items.empty()) {
      q.receiver_asleep = true;
      q.not_empty.wait(lock);
    }
    q.receiver_asleep = false;
    if (q.items.empty()) return std::nullopt;
    q.items.pop_front_into(out);
    if (q.items.size() <= q.low_water) {
      wake_blocked = q.waiting_senders > 0;
      q.waiting_senders = 0;
      if (!q.async_waiters.empty()) waiters.swap(q.async_waiters);
    }
  }
  if (wake_blocked) q.not_full.notify_all();
  for (auto& w : waiters) w->notify();
  return out;
}

std::pair<InjectorSender, InjectorReceiver> make_injector_queue(std::size_t capacity) {
  auto q = std::make_shared<InjectorQueue>(capacity);
  return {InjectorSender(q), InjectorReceiver(q)};
}

}  // namespace ks
