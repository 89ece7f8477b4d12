#pragma once
// Shows the pairing page of the server on this computer in the user's browser.

#include <cstdint>
#include <string>

#include "error.hpp"

namespace ks::pairing_page {

// "http://127.0.0.1:{page port}/" for a WebSocket port.
std::string page_url(std::uint16_t ws_port);
// Runs xdg-open with the page's URL and waits for it; blocks the calling thread.
Status open_pairing_page(std::uint16_t ws_port);

}  // namespace ks::pairing_page
