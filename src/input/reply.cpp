#include "input/reply.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "input/async_signal.hpp"

namespace ks {

struct ReplyState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Status> result;
  bool finished = false;  // answered or dropped
  // Weak, and used only under the lock: the answering thread must never hold the last reference,
  // whose timer belongs to the waiter's loop and may outlive it there.
  std::weak_ptr<AsyncSignal> waiter;

  // Called with the lock held.
  ReplyOutcome outcome_locked() {
    if (result) return {ReplyOutcome::Kind::Answered, std::move(*result)};
    if (finished) return {ReplyOutcome::Kind::Dropped, {}};
    return {ReplyOutcome::Kind::TimedOut, {}};
  }
};

ReplySender::ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    finish(std::nullopt);
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { finish(std::nullopt); }

void ReplySender::send(Status result) && { finish(std::move(result)); }

void ReplySender::finish(std::optional<Status> result) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->result = std::move(result);
    state_->finished = true;
    // The waiting coroutine keeps its own reference until it has taken this lock again.
    if (auto waiter = state_->waiter.lock()) waiter->notify();
  }
  state_->cv.notify_all();
  state_.reset();
}

ReplyReceiver::ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
ReplyReceiver::~ReplyReceiver() = default;

ReplyOutcome ReplyReceiver::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, timeout, [&] { return state_->finished; });
  return state_->outcome_locked();
}

boost::asio::awaitable<ReplyOutcome> ReplyReceiver::async_wait_for(std::chrono::steady_clock::duration timeout) {
  auto signal = std::make_shared<AsyncSignal>(co_await boost::asio::this_coro::executor);
  bool wait = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished) {
      state_->waiter = signal;
      wait = true;
    }
  }
  if (wait) co_await signal->wait_for(timeout);
  std::lock_guard lock(state_->mutex);
  state_->waiter.reset();
  co_return state_->outcome_locked();
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto state = std::make_shared<ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

}  // namespace ks
