#pragma once
// A file sink whose writes happen on a thread of its own. Producers hand over
// whole lines through a bounded queue and never wait: a full queue drops the line.
// A file opened with a size limit is renamed to "<name>.1" (replacing the older one) once
// it reaches the limit, and a new file is begun.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging/line_queue.hpp"

namespace ks::log {

class QueuedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` for appending; null when it cannot be opened. No rotation when `rotate_at` is 0.
  static std::shared_ptr<QueuedFileSink> open(const std::filesystem::path& path, size_t capacity,
                                              std::uintmax_t rotate_at = 0);
  QueuedFileSink(std::FILE* file, size_t capacity) : QueuedFileSink(file, capacity, {}, 0, 0) {}
  QueuedFileSink(std::FILE* file, size_t capacity, std::filesystem::path path, std::uintmax_t rotate_at,
                 std::uintmax_t size);

  // Queues one line; false when the queue was full and the line dropped.
  bool push(std::string line) { return queue_.push(std::move(line)); }
  // Waits until every queued line is written (tests and benchmarks).
  void drain() { queue_.drain(); }
  // The same, waiting at most `limit`: other threads may go on logging.
  void drain_within(std::chrono::milliseconds limit) { (void)queue_.drain_within(limit); }
  size_t dropped() const { return queue_.dropped(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void write(const std::vector<std::string>& batch);
  // Renames the full file out of the way and opens a fresh one; the old one stays on failure.
  void rotate();

  // Used by the writer thread only; closed after the queue has written its last line.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  const std::filesystem::path path_;
  const std::uintmax_t rotate_at_;
  std::uintmax_t size_;
  LineQueue queue_;  // last: its writer starts once the file is set
};

}  // namespace ks::log
