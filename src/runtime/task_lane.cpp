#include "runtime/task_lane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace ks {
namespace asio = boost::asio;

asio::awaitable<void> TaskLane::push(asio::awaitable<void> task) {
  queued_.push_back(std::move(task));
  if (running_) co_return;
  running_ = true;
  asio::co_spawn(co_await asio::this_coro::executor, drain(shared_from_this()), asio::detached);
}

asio::awaitable<void> TaskLane::drain(std::shared_ptr<TaskLane> self) {
  while (!self->queued_.empty()) {
    asio::awaitable<void> next = std::move(self->queued_.front());
    self->queued_.pop_front();
    // A task that throws ends itself only; the ones behind it still run.
    try {
      co_await std::move(next);
    } catch (...) {
    }
  }
  self->running_ = false;
}

}  // namespace ks
