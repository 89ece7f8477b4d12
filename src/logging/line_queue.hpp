#pragma once
// Lines handed to a writer thread of its own through a bounded queue: a producer never waits,
// and a full queue drops the line. The writer gathers what follows a line for a moment and
// writes it all at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ks::log {

class LineQueue {
 public:
  // Writes a batch of lines in order; runs on the writer thread only.
  using Write = std::function<void(const std::vector<std::string>& batch)>;
  // The line that stands where `lines` lines were dropped.
  using DropNotice = std::function<std::string(std::size_t lines)>;

  // Without a notice, drops are only counted.
  LineQueue(std::size_t capacity, std::chrono::milliseconds gather, Write write, DropNotice notice = {});
  // Writes what is still queued, then stops the writer.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues one item (a line, or a few); false when the queue was full and it was dropped.
  bool push(std::string item);
  // The same for an item whose newest copy must not be lost (a banner with the current PIN): a
  // full queue holds it, in place of the one it held before, and writes it after the notice of
  // what was dropped, as soon as the output takes lines again.
  void push_latest(std::string item);
  // Waits until everything queued is written.
  void drain();
  // The same, waiting at most `limit`; false when something was still unwritten then.
  bool drain_within(std::chrono::milliseconds limit);
  // Items dropped so far.
  std::size_t dropped() const;
  // Items written so far: a drain that finds it unchanged knows the writer is stuck.
  std::size_t written() const;

 private:
  void run();
  bool pending_locked() const;
  // Queues the notice of the lines dropped since the last one and the held item, when there is
  // room for them and `then` more; false when there is not.
  bool flush_pending_locked(std::size_t then);
  void count_drop_locked(const std::string& item);

  const std::size_t capacity_;
  const std::chrono::milliseconds gather_;
  const Write write_;
  const DropNotice notice_;
  mutable std::mutex mu_;
  std::condition_variable ready_, idle_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  std::size_t unnoticed_lines_ = 0;  // dropped since the last notice
  std::optional<std::string> latest_;  // held by push_latest while the queue was full
  std::size_t written_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  bool asleep_ = false;  // the writer waits for a first line: only then does a line wake it
  int hurry_ = 0;        // callers of drain waiting: the writer gathers no more
  std::thread writer_;   // last: started once everything above is set
};

}  // namespace ks::log
