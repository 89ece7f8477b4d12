#pragma once
// The asynchronous runtime's worker threads, each running an I/O context of its own. A
// connection lives on one of them from its accept to its end, so its reads, its session and
// its writes hand over to each other on one thread instead of waking another one for every
// message; new connections are spread over the threads in turn.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace ks {

class IoPool {
 public:
  // `threads` contexts (at least one), not yet running.
  explicit IoPool(unsigned threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The context of the first thread: for the long-lived tasks.
  boost::asio::any_io_executor first() const;
  // Each call the next thread's context, round and round.
  boost::asio::any_io_executor next();
  std::size_t size() const { return contexts_.size(); }

  // Starts the threads, detached: they run until the process ends. A task that throws
  // ends alone; `failed` hears of it and the thread goes on with the others.
  void start(std::function<void(const std::exception&)> failed);

 private:
  struct Context;
  std::vector<std::shared_ptr<Context>> contexts_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ks
