#include "logging/queued_file_sink.hpp"

#include <utility>
#include <vector>

namespace ks::log {

std::shared_ptr<QueuedFileSink> QueuedFileSink::open(const std::filesystem::path& path, size_t capacity,
                                                     std::uintmax_t rotate_at) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return nullptr;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto sink = std::make_shared<QueuedFileSink>(f, capacity);
  // Set before the first line is queued, so the writer reads them under the queue's lock.
  std::lock_guard lk(sink->mu_);
  sink->path_ = path;
  sink->rotate_at_ = rotate_at;
  sink->size_ = ec ? 0 : size;
  return sink;
}

void QueuedFileSink::rotate() {
  std::filesystem::path older = path_;
  older += ".1";
  std::fflush(file_);
  std::error_code ec;
  std::filesystem::rename(path_, older, ec);
  std::FILE* fresh = ec ? nullptr : std::fopen(path_.c_str(), "ae");
  if (!fresh) {
    size_ = 0;  // go on in the file we have; the next try is another full file later
    return;
  }
  std::fclose(file_);
  file_ = fresh;
  size_ = 0;
}

QueuedFileSink::QueuedFileSink(std::FILE* file, size_t capacity)
    : file_(file), capacity_(capacity), writer_([this] { run(); }) {}

QueuedFileSink::~QueuedFileSink() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  writer_.join();
  std::fclose(file_);
}

bool QueuedFileSink::push(std::string line) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
    wake = std::exchange(asleep_, false) || lines_.size() == capacity_ / 2;
  }
  if (wake) ready_.notify_one();
  return true;
}

void QueuedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  push(std::string(buf.data(), buf.size()));
}

void QueuedFileSink::drain() {
  std::unique_lock lk(mu_);
  ++hurry_;
  ready_.notify_one();
  idle_.wait(lk, [&] { return lines_.empty() && !writing_; });
  --hurry_;
}

void QueuedFileSink::drain_within(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  ++hurry_;
  ready_.notify_one();
  idle_.wait_for(lk, limit, [&] { return lines_.empty() && !writing_; });
  --hurry_;
}

size_t QueuedFileSink::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// How long the writer waits for more lines after the first one it sees.
constexpr auto kGather = std::chrono::milliseconds(20);

void QueuedFileSink::run() {
  std::vector<std::string> batch;
  std::unique_lock lk(mu_);
  for (;;) {
    asleep_ = true;
    ready_.wait(lk, [&] { return stop_ || !lines_.empty(); });
    asleep_ = false;
    if (lines_.empty() && stop_) return;
    // Lines that follow within a moment go out with this one: a steady trickle then wakes this
    // thread once per moment, not once per line. Stopping, a drain or a half-full queue cut it short.
    ready_.wait_for(lk, kGather, [&] { return stop_ || hurry_ > 0 || lines_.size() >= capacity_ / 2; });
    batch.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    writing_ = true;
    const std::uintmax_t rotate_at = rotate_at_;
    lk.unlock();
    for (const auto& l : batch) {
      if (rotate_at > 0 && size_ > 0 && size_ + l.size() > rotate_at) rotate();
      std::fwrite(l.data(), 1, l.size(), file_);
      size_ += l.size();
    }
    std::fflush(file_);
    batch.clear();
    lk.lock();
    writing_ = false;
    if (lines_.empty()) idle_.notify_all();
  }
}

}  // namespace ks::log
