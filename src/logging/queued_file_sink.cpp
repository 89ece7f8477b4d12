/*
 * Opens the log for appending and keeps a running byte count. This lets the writer thread rename
 * the file to "<name>.1" and begin a new one before a line would pass rotate_at. Each batch is
 * written and flushed in one go on that thread.
 */
#include "logging/queued_file_sink.hpp"

#include <utility>

namespace ks::log {

namespace {
// How long the writer waits for more lines after the first one it sees.
constexpr auto kGather = std::chrono::milliseconds(20);
}  // namespace

std::shared_ptr<QueuedFileSink> QueuedFileSink::open(const std::filesystem::path& path, size_t capacity,
                                                     std::uintmax_t rotate_at) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return nullptr;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A size that cannot be read counts as 0, so the first rotation waits for a full limit's worth
  // of lines.
  return std::make_shared<QueuedFileSink>(f, capacity, path, rotate_at, ec ? 0 : size);
}

QueuedFileSink::QueuedFileSink(std::FILE* file, size_t capacity, std::filesystem::path path, std::uintmax_t rotate_at,
                               std::uintmax_t size)
    : file_(file, &std::fclose),
      path_(std::move(path)),
      rotate_at_(rotate_at),
      size_(size),
      queue_(capacity, kGather, [this](const std::vector<std::string>& batch) { write(batch); }) {}

void QueuedFileSink::rotate() {
  std::filesystem::path older = path_;
  older += ".1";
  // Flushing first puts the buffered lines into the file about to be renamed.
  std::fflush(file_.get());
  std::error_code ec;
  std::filesystem::rename(path_, older, ec);
  std::FILE* fresh = ec ? nullptr : std::fopen(path_.c_str(), "ae");
  if (!fresh) {
    size_ = 0;  // go on in the file we have; the next try is another full file later
    return;
  }
  file_.reset(fresh);
  size_ = 0;
}

void QueuedFileSink::write(const std::vector<std::string>& batch) {
  for (const auto& l : batch) {
    // The size_ > 0 test keeps an empty file from rotating, so a line longer than the limit is
    // still written.
    if (rotate_at_ > 0 && size_ > 0 && size_ + l.size() > rotate_at_) rotate();
    std::fwrite(l.data(), 1, l.size(), file_.get());
    size_ += l.size();
  }
  std::fflush(file_.get());
}

void QueuedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  push(std::string(buf.data(), buf.size()));
}

}  // namespace ks::log
