#include "pairing_page/router.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "netiface/reachable.hpp"
#include "pairing_page/page_html.hpp"
#include "pairing_page/unpair_client.hpp"
#include "pairing_page/request.hpp"
#include "state/state.hpp"
#include "state/trust_saves.hpp"

namespace ks::pairing_page {

namespace {
constexpr const char* kTarget = "kestrown_server::pairing_page";
}

std::string page_reply(const PageResponse& r) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: {}\r\n"
      "Connection: close\r\n{}\r\n{}",
      r.status, r.body.size(), r.headers, r.body);
}

std::string render_pairing_page(ServerState& state) {
  PageView view;
  {
    std::lock_guard lock(state.config_mutex);
    view.name = state.config.name;
    view.port = state.config.port;
  }
  {
    std::lock_guard lock(state.pairing_mutex);
    view.pin = state.pairing.pin;
    view.pin_paused = state.pin_guard.paused_for(PinGuard::Clock::now());
    view.dialogs_paused = state.dialog_pacer.paused_for(DialogPacer::Clock::now());
  }
  {
    std::lock_guard lock(state.config_mutex);
    view.phones = list_paired_phones(state.config.trusted);
  }
  view.host = netiface::primary_address();
  return render_page_html(view);
}

namespace {

// What a request asks for: a reply at once, or a phone to forget first.
struct PageRoute {
  PageResponse reply;
  std::optional<std::string> forget;
};

// The replies are made outside the coroutine: g++ 12 destroys the members of an aggregate
// temporary made inside one twice.
PageRoute route_page_request(ServerState& state, std::uint16_t page_port, std::string_view request) {
  // The PIN is on the page: a site that rebinds its own name to 127.0.0.1 must not read it.
  if (!is_own_host(request, page_port)) {
    // An empty read (a connection opened ahead of use and closed) is not worth a line.
    if (!request.empty())
      log::warn(kTarget, "refused a request for another host: {}", host_header(request).value_or("(none)"));
    return {{"403 Forbidden", "<h1>Not from here</h1>"}, {}};
  }
  auto line = request_line(request);
  if (line.method != "POST" || line.path != "/forget") return {{"200 OK", render_pairing_page(state)}, {}};

  if (!has_header(request, "x-kestrown-local")) {
    log::warn(kTarget, "refused a forget request with no local header");
    return {{"403 Forbidden", "<h1>Not from here</h1>"}, {}};
  }
  auto id = form_id(request);
  if (!id || id->empty()) return {{"400 Bad Request", "<h1>No device</h1>"}, {}};
  return {{}, std::move(*id)};
}

PageResponse forget_reply(ServerState& state, const Result<std::optional<TrustedDevice>>& removed) {
  if (!removed.ok()) {
    log::warn(kTarget, "could not save the trust list: {}", removed.error().full());
    return {"500 Internal Server Error", "<h1>Could not save</h1>"};
  }
  if (!removed.value()) return {"404 Not Found", "<h1>No such device</h1>"};
  const TrustedDevice& gone = *removed.value();
  log::event(log::Level::Info, kTarget, "unpaired from the pairing page", {{"device", gone.name}});
  // Counted before the notice goes: the links it closes are gone soon after.
  const std::size_t links = state.linked_phones.count(gone.device_id);
  state.unpair_sender.send(UnpairNotice{gone.device_id});  // nobody listening is fine
  return {"200 OK", render_pairing_page(state), fmt::format("{}: {}\r\n", kClosedLinksHeader, links)};
}

}  // namespace

boost::asio::awaitable<PageResponse> handle_page_request(const std::shared_ptr<ServerState>& state,
                                                         std::uint16_t page_port, std::string_view request) {
  PageRoute route = route_page_request(*state, page_port, request);
  if (!route.forget) co_return std::move(route.reply);
  auto removed = co_await save_unpaired_phone(state, *route.forget);
  PageResponse reply = forget_reply(*state, removed);
  co_return reply;
}

}  // namespace ks::pairing_page
