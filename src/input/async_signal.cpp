/*
 * Builds the wake-up on a concurrent channel with room for one token. notify places a token
 * without waiting, and a wait takes it. Because the buffer holds only one token, extra notifies
 * before a wait are dropped, and a notify given before any wait is kept for it.
 */
#include "input/async_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ks {

namespace asio = boost::asio;

struct AsyncSignal::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(ex, 1), timer(ex) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  asio::steady_timer timer;
};

AsyncSignal::AsyncSignal(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
AsyncSignal::~AsyncSignal() = default;

void AsyncSignal::notify() { impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<void> AsyncSignal::wait() {
  co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> AsyncSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  impl_->timer.expires_after(timeout);
  // Races the receive against the timer, and whichever finishes first cancels the other, so
  // variant index 0 means the token arrived. The timer is a member, so each call re-arms the same
  // timer.
  auto which = co_await (impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return which.index() == 0;
}

}  // namespace ks
