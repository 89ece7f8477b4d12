#pragma once
// The pairing page itself: name, QR code of the pairing URL, PIN, address and the
// paired phones with their Unpair buttons.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace ks::pairing_page {

// One row's texts, escaped where they go.
struct PairedPhone {
  std::string display_name;  // for the page: HTML-escaped
  std::string id_arg;        // device id for the script call: script-string-escaped, then HTML-escaped
  std::string name_arg;      // name for the script call, escaped the same way
};
std::vector<PairedPhone> list_paired_phones(const std::vector<TrustedDevice>& trusted);

// What one page shows, copied out of the shared state.
struct PageView {
  std::string name;
  std::uint16_t port = 0;  // the WebSocket port
  std::string pin;
  std::vector<PairedPhone> phones;
  std::string host;  // the address a phone connects to
  std::chrono::seconds pin_paused{0};      // how much longer every PIN is refused
  std::chrono::seconds dialogs_paused{0};  // how much longer every approval dialog is refused
};
std::string render_page_html(const PageView& view);

}  // namespace ks::pairing_page
