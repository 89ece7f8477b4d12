#include "logging/line_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ks::log {

LineQueue::LineQueue(std::size_t capacity, std::chrono::milliseconds gather, Write write, DropNotice notice)
    : capacity_(capacity),
      gather_(gather),
      write_(std::move(write)),
      notice_(std::move(notice)),
      writer_([this] { run(); }) {}

LineQueue::~LineQueue() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  writer_.join();
}

bool LineQueue::pending_locked() const { return unnoticed_lines_ > 0 || latest_.has_value(); }

bool LineQueue::flush_pending_locked(std::size_t then) {
  const std::size_t items = (unnoticed_lines_ > 0 && notice_ ? 1 : 0) + (latest_ ? 1 : 0);
  // An empty queue always takes them: what is held must not wait for a line that may never come.
  if (!lines_.empty() && lines_.size() + items + then > capacity_) return false;
  if (unnoticed_lines_ > 0 && notice_) lines_.push_back(notice_(unnoticed_lines_));
  unnoticed_lines_ = 0;
  if (latest_) lines_.push_back(std::move(*latest_));
  latest_.reset();
  return true;
}

bool LineQueue::push(std::string item) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    // What was dropped or held before this line goes first, or this line is dropped too.
    if (pending_locked() && !flush_pending_locked(1)) {
      count_drop_locked(item);
      return false;
    }
    if (lines_.size() >= capacity_) {
      count_drop_locked(item);
      return false;
    }
    lines_.push_back(std::move(item));
    wake = std::exchange(asleep_, false) || lines_.size() == capacity_ / 2;
  }
  if (wake) ready_.notify_one();
  return true;
}

void LineQueue::push_latest(std::string item) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if ((pending_locked() && !flush_pending_locked(1)) || lines_.size() >= capacity_) {
      // Held in place of an older one still held: only the newest is worth showing.
      latest_ = std::move(item);
      return;
    }
    lines_.push_back(std::move(item));
    wake = std::exchange(asleep_, false) || lines_.size() == capacity_ / 2;
  }
  if (wake) ready_.notify_one();
}

void LineQueue::count_drop_locked(const std::string& item) {
  ++dropped_;
  if (notice_) unnoticed_lines_ += std::max<std::size_t>(1, std::count(item.begin(), item.end(), '\n'));
}

void LineQueue::drain() {
  std::unique_lock lk(mu_);
  ++hurry_;
  ready_.notify_one();
  idle_.wait(lk, [&] { return lines_.empty() && !writing_ && !pending_locked(); });
  --hurry_;
}

bool LineQueue::drain_within(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  ++hurry_;
  ready_.notify_one();
  const bool done = idle_.wait_for(lk, limit, [&] { return lines_.empty() && !writing_ && !pending_locked(); });
  --hurry_;
  return done;
}

std::size_t LineQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::size_t LineQueue::written() const {
  std::lock_guard lk(mu_);
  return written_;
}

void LineQueue::run() {
  std::vector<std::string> batch;
  std::unique_lock lk(mu_);
  for (;;) {
    asleep_ = true;
    ready_.wait(lk, [&] { return stop_ || !lines_.empty(); });
    asleep_ = false;
    if (lines_.empty() && stop_) return;
    // Lines that follow within a moment go out with this one: a steady trickle then wakes this
    // thread once per moment, not once per line. Stopping, a drain or a half-full queue cut it short.
    if (gather_.count() > 0)
      ready_.wait_for(lk, gather_, [&] { return stop_ || hurry_ > 0 || lines_.size() >= capacity_ / 2; });
    batch.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    writing_ = true;
    lk.unlock();
    write_(batch);
    lk.lock();
    written_ += batch.size();
    batch.clear();
    writing_ = false;
    // Drops and a held item with nothing after them go out once the output has taken the rest.
    if (lines_.empty() && pending_locked()) {
      flush_pending_locked(0);
      continue;
    }
    if (lines_.empty()) idle_.notify_all();
  }
}

}  // namespace ks::log
