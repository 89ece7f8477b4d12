/*
 * Builds the console banner from a snapshot of the server state and prints it in one call.
 * print_banner copies the name and port under the config lock, and the PIN and both pause lengths
 * under the pairing lock. It then turns each positive pause into a time of day, finds the address,
 * renders the pairing URL as QR text and waits for the input backend. banner_head and banner_tail
 * format that snapshot, and their concatenation goes to log::print_latest. reprint_banner does the
 * same work on the blocking pool for a session coroutine.
 */
#include "dispatch/banner.hpp"

#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "input/status_texts.hpp"
#include "logging/log.hpp"
#include "netiface/reachable.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/qr_code.hpp"
#include "pairing_page/url.hpp"
#include "runtime/blocking_pool.hpp"
#include "state/state.hpp"

namespace ks {

std::string banner_head(const BannerValues& v) {
  return fmt::format("\n  Kestrown \u00B7 server v0.1.0\n  {}, ws://{}:{}{}\n\n", log::escape_control(v.name),
                     v.address, v.port,
                     v.dry_run ? "  [dry-run: input is counted, not injected]" : "");
}

std::string banner_tail(const BannerValues& v) {
  std::string out;
  if (v.backend) out += fmt::format("  Input goes through:  {}\n", *v.backend);
  else out += "  Input:  still asking this desktop for permission, look for a dialog\n";
  if (v.notice) out += fmt::format("  \u26A0 {}\n", *v.notice);
  out += fmt::format("\n  Pairing PIN:  {}\n", v.pin);
  // Each pause note appears only for a positive count. The dialog note adds that the PIN still
  // works only when PIN pairing is not paused as well.
  if (v.pin_paused.count() > 0)
    out += fmt::format("  PIN pairing is paused for {} s, until {}: too many PINs were tried\n", v.pin_paused.count(),
                       v.pin_resumes_at);
  if (v.dialogs_paused.count() > 0)
    out += fmt::format("  Approval dialogs are paused for {} s, until {}: too many were denied or unanswered{}\n",
                       v.dialogs_paused.count(), v.dialogs_resume_at,
                       v.pin_paused.count() > 0 ? "" : "; the PIN still works");
  out += fmt::format("  Pairing page: http://127.0.0.1:{}/\n\n", pairing_page::page_port_for(v.port));
  // Indents each QR line by two spaces and strips a trailing \r, so CRLF text prints like LF text.
  // A text ending in "\n" gives no extra empty line, because the view is empty after the last
  // prefix is removed. A last line without a newline is printed and then ends the loop.
  std::string_view qr = v.qr_text;
  while (!qr.empty()) {
    const size_t nl = qr.find('\n');
    std::string_view line = qr.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += fmt::format("  {}\n", line);
    if (nl == std::string_view::npos) break;
    qr.remove_prefix(nl + 1);
  }
  out += "\n";
  return out;
}

namespace {

// "00:12:34": the local time `from_now` ahead.
std::string time_of_day_after(std::chrono::seconds from_now) {
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm local{};
  ::localtime_r(&at, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

void print_banner(ServerState& st) {
  BannerValues v;
  {
    std::lock_guard lock(st.config_mutex);
    v.name = st.config.name;
    v.port = st.config.port;
  }
  {
    std::lock_guard lock(st.pairing_mutex);
    v.pin = st.pairing.pin;
    v.pin_paused = st.pin_guard.paused_for(PinGuard::Clock::now());
    v.dialogs_paused = st.dialog_pacer.paused_for(DialogPacer::Clock::now());
  }
  // The times of day are worked out after the lock is released. A 90 s pause starting at 00:12:04
  // gives "00:13:34".
  if (v.pin_paused.count() > 0) v.pin_resumes_at = time_of_day_after(v.pin_paused);
  if (v.dialogs_paused.count() > 0) v.dialogs_resume_at = time_of_day_after(v.dialogs_paused);
  v.dry_run = st.dry_run;
  v.address = netiface::primary_address();
  // When the URL cannot be rendered as a code, qr_text stays empty and the tail prints no code
  // lines.
  if (auto qr = pairing_page::render_qr_text(pairing_page::build_pairing_url(v.address, v.port, v.name, v.pin))) {
    v.qr_text = std::move(*qr);
  }
  v.backend = wait_for_input_backend(std::chrono::milliseconds(1500));  // woken when the injector records it
  v.notice = input_notice();
  // In one piece: a console that stops taking lines keeps the newest banner whole.
  log::print_latest(banner_head(v) + banner_tail(v));
}

// Named before they are awaited: g++ 12 destroys the captures of a temporary in a co_await twice.
boost::asio::awaitable<void> reprint_banner(const std::shared_ptr<ServerState>& state) {
  std::string task = "print_banner";
  auto job = [state] {
    print_banner(*state);
    return true;
  };
  // A job that fails only leaves the banner out; the session goes on.
  (void)co_await run_blocking(std::move(task), std::move(job));
}

}  // namespace ks
