#pragma once
// A wake-up call for one waiting coroutine, safe to ring from any thread.
// Several sources may share one Wake so that a task can wait on all of them
// at once and then look at each without waiting.

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ks {

class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Resumes the waiter, or lets the next wait finish at once when nobody waits.
  void notify() {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard lock(m_);
      if (!waiter_) {
        pending_ = true;
        return;
      }
      w = std::move(waiter_);
    }
    // Always through the waiter's executor, never inline: the notifier may hold locks or run
    // on another thread. Deferred, so that a notifier on a runtime thread hands the waiter to
    // its own thread next instead of waking another one.
    auto ex = w->executor;
    boost::asio::defer(ex, [w = std::move(w)] { w->resume(); });
  }

  // Completes once notify() has been called since the previous wait completed.
  // One waiter at a time.
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(m_);
          if (pending_) {
            pending_ = false;
            lock.unlock();
            boost::asio::defer(std::move(handler));
            return;
          }
          waiter_ = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    virtual ~Waiter() = default;
    virtual void resume() = 0;
    boost::asio::any_io_executor executor;
  };
  template <class H>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(H h) : Waiter(boost::asio::get_associated_executor(h)), handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    H handler;
  };

  std::mutex m_;
  bool pending_ = false;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace ks
