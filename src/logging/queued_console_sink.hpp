#pragma once
// The console: log lines and text for people go through one bounded queue to a writer thread of
// their own, in the order they came, so a console that does not take them (a terminal held with
// Ctrl-S, a pipe nobody reads) holds up only that thread. Past the queue lines are dropped, and
// one line where they would have stood says how many.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging/line_queue.hpp"

namespace ks::log {

class QueuedConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Writes to descriptor `fd`; `colour` puts ANSI colours around the level.
  QueuedConsoleSink(int fd, std::size_t capacity, bool colour);

  // Queues text as it stands (whole lines); false when it was dropped.
  bool print(std::string text) { return queue_.push(std::move(text)); }
  // The same for text whose newest copy is never dropped (LineQueue::push_latest).
  void print_latest(std::string text) { queue_.push_latest(std::move(text)); }
  // Waits until everything queued is written.
  void drain() { queue_.drain(); }
  // Waits while the console goes on taking lines; gives up once it has taken none for `stuck`.
  void drain_unless_stuck(std::chrono::milliseconds stuck);
  std::size_t dropped() const { return queue_.dropped(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void write(const std::vector<std::string>& batch);
  std::string drop_notice(std::size_t lines) const;

  const int fd_;
  const bool colour_;
  LineQueue queue_;  // last: its writer starts once the rest is set
};

}  // namespace ks::log
