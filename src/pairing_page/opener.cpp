/*
 * Opens the pairing page's loopback URL in the user's browser by running xdg-open, either in the
 * foreground with our terminal (open_pairing_page) or on a blocking-pool thread with its output
 * captured into the debug log (open_pairing_page_in_background). The background path first checks
 * graphical_session and gives up with an info line without one. page_opening_due limits callers to
 * one opening a minute through a timestamp the caller keeps.
 */
#include "pairing_page/opener.hpp"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "linux/process.hpp"
#include "logging/log.hpp"
#include "pairing_page/page_port.hpp"
#include "runtime/blocking_pool.hpp"

namespace ks::pairing_page {

std::string page_url(std::uint16_t ws_port) { return fmt::format("http://127.0.0.1:{}/", page_port_for(ws_port)); }

Status open_pairing_page(std::uint16_t ws_port) {
  // All three streams inherit ours, so the opener can read and write our terminal while this call
  // waits for it.
  proc::SpawnOptions inherit{proc::Stdio::Inherit, proc::Stdio::Inherit, proc::Stdio::Inherit, {}};
  auto child = proc::spawn({"xdg-open", page_url(ws_port)}, inherit);
  if (!child) return std::move(child).error().context("opening the browser");
  auto status = child->wait();
  if (!status) return std::move(status).error().context("opening the browser");
  // The child ran but did not succeed; the error carries the status's own description.
  if (!status->success()) return Error::format("opening the browser failed with {}", status->describe());
  return {};
}

bool graphical_session() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  // A variable set to an empty string counts as unset, so DISPLAY= alone does not make a graphical
  // session.
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

namespace {

constexpr std::size_t kMostOutputLines = 20;

void log_output(const std::string& target, const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  // Only non-empty lines advance n, so blank lines neither get logged nor use up the budget of 20.
  for (std::size_t n = 0; n < kMostOutputLines && std::getline(lines, line);)
    if (!line.empty()) {
      log::debug(target, "the browser opener said: {}", line);
      ++n;
    }
}

Status open_without_terminal(std::uint16_t ws_port, const std::string& target) {
  proc::RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.max_output = 256 * 1024;
  options.new_session = true;
  // No time limit: an opener may stay as long as the browser it started, and killing it would
  // close that browser.
  auto out = proc::run({"xdg-open", page_url(ws_port)}, options);
  if (!out) return std::move(out).error().context("opening the browser");
  // Each stream is logged separately, so up to 20 lines of stdout and 20 of stderr reach the log.
  log_output(target, out->out);
  log_output(target, out->err);
  if (!out->status.success()) return Error::format("opening the browser failed with {}", out->status.describe());
  return {};
}

}  // namespace

void open_pairing_page_in_background(std::uint16_t ws_port, std::string target) {
  if (!graphical_session()) {
    log::info(target, "no graphical session to show the pairing page in; the PIN is above");
    return;
  }
  // target is captured by value, so the thread keeps its own copy after this function has
  // returned.
  const bool started = start_blocking_thread([ws_port, target] {
    Status opened = open_without_terminal(ws_port, target);
    if (!opened) log::info(target, "could not open the pairing page ({}); the PIN is above", opened.error().message());
  });
  if (!started) log::info(target, "could not open the pairing page (no thread to run the opener on); the PIN is above");
}

bool page_opening_due(std::optional<std::chrono::steady_clock::time_point>& last,
                      std::chrono::steady_clock::time_point now) {
  // An empty `last` always allows it. With last at 12:00:00 and now at 12:00:45 the answer is
  // false and last stays; at 12:01:00 the difference is not below a minute, so the answer is true
  // and last becomes 12:01:00.
  if (last && now - *last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}

}  // namespace ks::pairing_page
