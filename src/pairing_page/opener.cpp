#include "pairing_page/opener.hpp"

#include <fmt/format.h>

#include "linux/process.hpp"
#include "pairing_page/page_port.hpp"

namespace ks::pairing_page {

std::string page_url(std::uint16_t ws_port) { return fmt::format("http://127.0.0.1:{}/", page_port_for(ws_port)); }

Status open_pairing_page(std::uint16_t ws_port) {
  proc::SpawnOptions inherit{proc::Stdio::Inherit, proc::Stdio::Inherit, proc::Stdio::Inherit, {}};
  auto child = proc::spawn({"xdg-open", page_url(ws_port)}, inherit);
  if (!child) return std::move(child).error().context("opening the browser");
  auto status = child->wait();
  if (!status) return std::move(status).error().context("opening the browser");
  if (!status->success()) return Error::format("opening the browser failed with {}", status->describe());
  return {};
}

bool page_opening_due(std::optional<std::chrono::steady_clock::time_point>& last,
                      std::chrono::steady_clock::time_point now) {
  if (last && now - *last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}

}  // namespace ks::pairing_page
