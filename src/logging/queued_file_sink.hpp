#pragma once
// A file sink whose writes happen on a thread of its own. Producers hand over
// whole lines through a bounded queue and never wait: a full queue drops the line.
// A file opened with a size limit is renamed to "<name>.1" (replacing the older one) once
// it reaches the limit, and a new file is begun.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace ks::log {

class QueuedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` for appending; null when it cannot be opened. No rotation when `rotate_at` is 0.
  static std::shared_ptr<QueuedFileSink> open(const std::filesystem::path& path, size_t capacity,
                                              std::uintmax_t rotate_at = 0);
  QueuedFileSink(std::FILE* file, size_t capacity);
  ~QueuedFileSink() override;

  // Queues one line; false when the queue was full and the line dropped.
  bool push(std::string line);
  // Waits until every queued line is written (tests and benchmarks).
  void drain();
  // The same, waiting at most `limit`: other threads may go on logging.
  void drain_within(std::chrono::milliseconds limit);
  size_t dropped() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void run();
  // Renames the full file out of the way and opens a fresh one; the old one stays on failure.
  void rotate();

  std::FILE* file_;
  std::filesystem::path path_;
  std::uintmax_t rotate_at_ = 0;
  std::uintmax_t size_ = 0;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_, idle_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  bool asleep_ = false;  // the writer waits for a first line: only then does a line wake it
  int hurry_ = 0;        // callers of drain waiting: the writer gathers no more
  std::thread writer_;
};

}  // namespace ks::log
