#pragma once
// The injector queue: bounded, many senders on any thread or coroutine, one
// blocking receiver (the injector thread). It closes when every sender is gone
// or when the receiver is.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "input/input_event.hpp"
#include "input/reply.hpp"

namespace ks {

inline constexpr std::size_t kInjectorQueueCapacity = 1024;

struct InjectorRequest {
  std::optional<ReplySender> reply;
  InputEvent event;
};

enum class TrySend { Sent, Full, Closed };

struct InjectorQueue;

class InjectorSender {
 public:
  explicit InjectorSender(std::shared_ptr<InjectorQueue> queue);

  // Never waits: a full or closed queue loses the request.
  TrySend try_send(InjectorRequest request) const;
  // Never waits: puts the requests in, in order, while there is room (the rest are
  // lost, as one by one with try_send) and returns how many went in.
  std::size_t try_send_each(std::span<InjectorRequest> requests) const;
  // Waits in the coroutine for room; false when the queue is closed.
  boost::asio::awaitable<bool> async_send(InjectorRequest request) const;
  // Blocks the calling thread for room; false when the queue is closed.
  bool send(InjectorRequest request) const;

 private:
  struct Handle;  // the last copy's destruction closes the queue
  std::shared_ptr<Handle> handle_;
};

class InjectorReceiver {
 public:
  explicit InjectorReceiver(std::shared_ptr<InjectorQueue> queue);
  InjectorReceiver(InjectorReceiver&&) noexcept = default;
  InjectorReceiver& operator=(InjectorReceiver&&) noexcept = default;
  ~InjectorReceiver();

  // Blocks for the next request; none once the queue is closed and empty.
  std::optional<InjectorRequest> receive();

 private:
  std::shared_ptr<InjectorQueue> queue_;
};

std::pair<InjectorSender, InjectorReceiver> make_injector_queue(std::size_t capacity = kInjectorQueueCapacity);

}  // namespace ks
