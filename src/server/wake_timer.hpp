#pragma once
// Rings a Wake when a deadline passes, so that a task waiting on its sources
// can also give up after a while.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/wake.hpp"

namespace ks {

class WakeTimer {
 public:
  WakeTimer(const boost::asio::any_io_executor& ex, std::shared_ptr<Wake> wake,
            std::chrono::steady_clock::duration after)
      : deadline_(std::chrono::steady_clock::now() + after), timer_(ex, deadline_) {
    timer_.async_wait([wake = std::move(wake)](const boost::system::error_code& ec) {
      if (!ec) wake->notify();
    });
  }
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::steady_timer timer_;
};

}  // namespace ks
