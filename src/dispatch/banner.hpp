#pragma once
// The start-up banner: how to reach this server, printed for the person at the computer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace ks {

struct ServerState;

struct BannerValues {
  std::string name;
  std::uint16_t port = 0;
  std::string pin;
  bool dry_run = false;
  std::string address;
  std::string qr_text;                  // empty when the URL does not fit a code
  std::optional<std::string> backend;   // none: the desktop is still being asked
  std::optional<std::string> notice;
  // While too many PINs were tried: how long PIN pairing stays paused, and the time of day
  // it goes on ("00:12:34").
  std::chrono::seconds pin_paused{0};
  std::string pin_resumes_at;
  // The same for the approval dialogs, paused after too many were denied or unanswered.
  std::chrono::seconds dialogs_paused{0};
  std::string dialogs_resume_at;
};

// Lines 1 to 4: the title and the ws:// line.
std::string banner_head(const BannerValues& v);
// The input line and everything after it.
std::string banner_tail(const BannerValues& v);

// Prints the whole banner on standard output with the values as they are now. Blocks up to
// 1.5 s while the input backend is still being opened.
void print_banner(ServerState& state);
// The same from a session: printed on the blocking pool while the session awaits it, so the
// banner keeps its place after the session's lines and its wait holds up no I/O thread.
boost::asio::awaitable<void> reprint_banner(const std::shared_ptr<ServerState>& state);

}  // namespace ks
