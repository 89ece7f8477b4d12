#pragma once
// Tasks run one after another, beside whoever hands them over: the caller goes on at once,
// and each task starts when the one before it has ended. For one executor's thread only.

#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ks {

class TaskLane : public std::enable_shared_from_this<TaskLane> {
 public:
  static std::shared_ptr<TaskLane> make() { return std::shared_ptr<TaskLane>(new TaskLane()); }

  // Queues `task` after those handed over before it; the lane runs on the caller's executor.
  boost::asio::awaitable<void> push(boost::asio::awaitable<void> task);
  // Tasks queued or running.
  std::size_t pending() const { return queued_.size() + (running_ ? 1 : 0); }

 private:
  TaskLane() = default;
  static boost::asio::awaitable<void> drain(std::shared_ptr<TaskLane> self);

  std::deque<boost::asio::awaitable<void>> queued_;
  bool running_ = false;
};

}  // namespace ks
