#pragma once
// The pairing page's port: the one after the WebSocket port.

#include <cstdint>

namespace ks::pairing_page {

// Port + 1; for 65535, which has no successor, the one before it, so that the server, the
// banner, the opener and the unpair client still agree on one real port.
constexpr std::uint16_t page_port_for(std::uint16_t ws_port) {
  return ws_port == 65535 ? std::uint16_t{65534} : static_cast<std::uint16_t>(ws_port + 1);
}

}  // namespace ks::pairing_page
