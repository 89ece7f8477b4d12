#include "runtime/io_pool.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ks {

struct IoPool::Context {
  // One thread runs it: the hint spares the scheduler from waking other threads.
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

IoPool::IoPool(unsigned threads) {
  contexts_.resize(std::max(1u, threads));
  for (auto& c : contexts_) {
    c = std::make_shared<Context>();
    // A timer makes the context's reactor now, so that its descriptors are taken at start-up,
    // never in the middle of a flood of connections.
    boost::asio::steady_timer make_reactor(c->io);
  }
}

boost::asio::any_io_executor IoPool::first() const { return contexts_.front()->io.get_executor(); }

boost::asio::any_io_executor IoPool::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io.get_executor();
}

void IoPool::start(std::function<void(const std::exception&)> failed) {
  for (const auto& c : contexts_) {
    std::thread([c, failed] {
      for (;;) {
        try {
          c->io.run();
          return;
        } catch (const std::exception& e) {
          failed(e);
        }
      }
    }).detach();
  }
}

}  // namespace ks
