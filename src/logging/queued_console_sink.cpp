/*
 * Turns each spdlog message into text, wraps its level in ANSI colour when asked, and queues it on
 * a LineQueue. That queue's writer thread joins each batch into one write to the descriptor.
 * Dropped lines come back through drop_notice as a single WARN line, built by hand in the same
 * time-and-level shape as the formatter's lines. drain_unless_stuck lets the end of the process
 * wait for as long as lines keep going out.
 */
#include "logging/queued_console_sink.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace ks::log {
namespace {

// A moment's gathering is nothing to a reader and spares a wake-up per line, as for the file.
constexpr auto kGather = std::chrono::milliseconds(20);
constexpr std::string_view kReset = "\033[m";

std::string_view colour_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\033[37m";
    case spdlog::level::debug: return "\033[36m";
    case spdlog::level::info: return "\033[32m";
    case spdlog::level::warn: return "\033[33m\033[1m";
    case spdlog::level::err: return "\033[31m\033[1m";
    // Levels not listed, such as critical, get bold on a red background.
    default: return "\033[1m\033[41m";
  }
}

// Writes all of `text`, waiting for a descriptor that was left non-blocking; stops at an error
// (a reader gone away): the console is lost, nothing else.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      // A short write leaves the rest for the next round.
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    // Blocks with no timeout until the descriptor can take more; only the writer thread waits
    // here.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, -1);
  }
}

}  // namespace

QueuedConsoleSink::QueuedConsoleSink(int fd, std::size_t capacity, bool colour)
    : fd_(fd),
      colour_(colour),
      queue_(capacity, kGather, [this](const std::vector<std::string>& batch) { write(batch); },
             [this](std::size_t lines) { return drop_notice(lines); }) {}

void QueuedConsoleSink::write(const std::vector<std::string>& batch) {
  std::string out;
  for (const auto& item : batch) out += item;
  write_all(fd_, out);
}

std::string QueuedConsoleSink::drop_notice(std::size_t lines) const {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  // Keeps only the part below a whole second, so 12.000345 s gives 000345 after the seconds field.
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::string level = colour_ ? fmt::format("{} WARN{}", colour_of(spdlog::level::warn), kReset) : " WARN";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} kestrown_server::logging: {} console lines "
                     "dropped: standard output did not take them (the log file has every line)\n",
                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros,
                     level, lines);
}

void QueuedConsoleSink::drain_unless_stuck(std::chrono::milliseconds stuck) {
  // Each round waits up to `stuck`. A round in which written did not move means the console took
  // nothing, so it returns with lines still queued.
  for (std::size_t before = queue_.written(); !queue_.drain_within(stuck);) {
    const std::size_t now = queue_.written();
    if (now == before) return;
    before = now;
  }
}

void QueuedConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  const std::string_view line(buf.data(), buf.size());
  // No colour, or a message without a colour range, goes out as formatted.
  if (!colour_ || msg.color_range_end <= msg.color_range_start) {
    queue_.push(std::string(line));
    return;
  }
  const std::string_view code = colour_of(msg.level);
  std::string out;
  out.reserve(line.size() + code.size() + kReset.size());
  out.append(line.substr(0, msg.color_range_start))
      .append(code)
      .append(line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start))
      .append(kReset)
      .append(line.substr(msg.color_range_end));
  queue_.push(std::move(out));
}

}  // namespace ks::log
