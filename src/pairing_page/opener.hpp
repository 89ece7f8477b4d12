#pragma once
// Shows the pairing page of the server on this computer in the user's browser.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

namespace ks::pairing_page {

// "http://127.0.0.1:{page port}/" for a WebSocket port.
std::string page_url(std::uint16_t ws_port);
// Runs xdg-open with the page's URL and waits for it; blocks the calling thread. The opener
// shares our terminal: for the user's own --pair.
Status open_pairing_page(std::uint16_t ws_port);

// Whether DISPLAY or WAYLAND_DISPLAY names a graphical session (set and not empty).
bool graphical_session();

// The server's own opening of the page for a phone that needs the PIN. Nobody waits for it: it
// runs on a thread of its own and logs how it went (target `log_target`). Without a graphical
// session it is skipped with one log line, since the only browser to be had would be a text
// one on our terminal. The opener never gets the terminal: input from /dev/null, a session of
// its own (so not even /dev/tty reaches it), and what it prints goes to the log at DEBUG.
void open_pairing_page_in_background(std::uint16_t ws_port, std::string log_target);

// Whether the page may be opened for a phone at `now`, given when it `last` was: at most once
// a minute, however many phones arrive, so that the desktop does not fill with tabs. A true
// answer sets `last`.
bool page_opening_due(std::optional<std::chrono::steady_clock::time_point>& last,
                      std::chrono::steady_clock::time_point now);

}  // namespace ks::pairing_page
