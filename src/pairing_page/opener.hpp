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
// Runs xdg-open with the page's URL and waits for it; blocks the calling thread.
Status open_pairing_page(std::uint16_t ws_port);

// Whether the page may be opened for a phone at `now`, given when it `last` was: at most once
// a minute, however many phones arrive, so that the desktop does not fill with tabs. A true
// answer sets `last`.
bool page_opening_due(std::optional<std::chrono::steady_clock::time_point>& last,
                      std::chrono::steady_clock::time_point now);

}  // namespace ks::pairing_page
