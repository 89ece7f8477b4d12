#pragma once
// A wake-up that any thread can give and one coroutine awaits.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ks {

class AsyncSignal {
 public:
  explicit AsyncSignal(boost::asio::any_io_executor ex);
  ~AsyncSignal();
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  // Safe from any thread; a second notify before the wait is a no-op.
  void notify();
  boost::asio::awaitable<void> wait();
  // True when notified, false when the time ran out first.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ks
