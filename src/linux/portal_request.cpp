#include "linux/portal_request.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

namespace ks {
namespace {

std::atomic<std::uint64_t> request_counter{0};

// A signal, or nothing when the subscription ended without one. A message must not
// outlive its connection, so the item keeps the bus; the signal goes first.
struct Forwarded {
  std::shared_ptr<PortalBus> bus;
  std::optional<sdbus::Signal> signal;
};

// One Response subscription and what it needs, shared by the opening and its waiting thread.
struct Subscription {
  std::shared_ptr<PortalBus> bus;
  std::unique_ptr<sdbus::IProxy> request;  // declared after the bus, so it goes first
  std::optional<sdbus::Signal> received;
  int wake_fd = -1;  // written when the opening stops waiting

  ~Subscription() {
    request.reset();
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// Reads the connection until the signal arrives or the connection ends; no value when
// the opening gave up waiting first.
std::optional<Forwarded> next_item(Subscription& sub) {
  sdbus::IConnection& connection = *sub.bus->connection;
  try {
    for (;;) {
      while (!sub.received && connection.processPendingRequest()) {
      }
      if (sub.received) return Forwarded{sub.bus, std::move(sub.received)};
      auto poll_data = connection.getEventLoopPollData();
      pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {sub.wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, poll_data.getPollTimeout()) < 0 && errno != EINTR) return Forwarded{sub.bus, std::nullopt};
      if (fds[1].revents != 0) return std::nullopt;
    }
  } catch (const sdbus::Error&) {
    return Forwarded{sub.bus, std::nullopt};  // the connection broke
  }
}

// The body of one "portal-wait" thread. Its reference goes before the item does, so the
// opening may use the bus again as soon as it has the item.
void forward_one_signal(std::shared_ptr<Subscription> sub, std::promise<Forwarded> out) {
  pthread_setname_np(pthread_self(), "portal-wait");
  std::optional<Forwarded> item;
  try {
    item = next_item(*sub);
  } catch (...) {
  }
  sub.reset();
  if (item) out.set_value(std::move(*item));
}

Error never_answered(const PortalStage& stage) {
  return Error::format(
      "the desktop never answered ({}, waited {}s). Its RemoteDesktop portal is missing or not responding, "
      "xdg-desktop-portal-gnome and xdg-desktop-portal-kde are the usual providers",
      stage.name, stage.wait.count());
}

Result<std::shared_ptr<Subscription>> subscribe(const std::shared_ptr<PortalBus>& bus, const std::string& path) {
  auto sub = std::make_shared<Subscription>();
  sub->bus = bus;
  sub->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sub->wake_fd < 0) return Error::os(errno).context("could not wait for the portal");
  try {
    sub->request = sdbus::createProxy(*bus->connection, kPortalService, path);
    Subscription* raw = sub.get();  // the proxy, and so the handler, lives inside it
    sub->request->registerSignalHandler("org.freedesktop.portal.Request", "Response", [raw](sdbus::Signal& s) {
      if (!raw->received) raw->received = s;
    });
    sub->request->finishRegistration();
  } catch (const sdbus::Error& e) {
    return dbus_error(e);
  }
  return sub;
}

Result<Forwarded> wait_for_response(std::shared_ptr<Subscription> sub, const PortalStage& stage) {
  std::promise<Forwarded> promise;
  std::future<Forwarded> answer = promise.get_future();
  try {
    std::thread(forward_one_signal, sub, std::move(promise)).detach();
  } catch (const std::system_error& e) {
    return Error::os(e.code().value()).context("could not wait for the portal");
  }
  if (answer.wait_for(stage.wait) != std::future_status::ready) {
    std::uint64_t one = 1;
    (void)!::write(sub->wake_fd, &one, sizeof one);
    return never_answered(stage);
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return never_answered(stage);  // the thread ended without passing anything
  }
}

}  // namespace

std::string next_request_token() { return "kestrown" + std::to_string(request_counter.fetch_add(1)); }

std::string request_object_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.substr(std::min(unique_name.find_first_not_of(':'), unique_name.size())));
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

Result<PortalResponse> portal_response(sdbus::Signal& signal) {
  PortalResponse response;
  try {
    signal >> response.code;
    if (signal) signal >> response.results;
  } catch (const sdbus::Error& e) {
    return dbus_error(e);
  }
  if (!signal) return Error("the portal's Response carried no response code and results");
  return response;
}

Result<PortalDict> run_portal_request(const std::shared_ptr<PortalBus>& bus, const PortalStage& stage,
                                      const std::string& method,
                                      const std::function<void(sdbus::MethodCall&)>& leading, PortalDict options) {
  std::string token = next_request_token();
  std::string unique_name;
  try {
    unique_name = bus->connection->getUniqueName();
  } catch (const sdbus::Error&) {
  }
  if (unique_name.empty()) return Error("the D-Bus connection has no name");

  auto sub = subscribe(bus, request_object_path(unique_name, token));
  if (!sub) return std::move(sub).error();

  try {
    auto call = bus->remote_desktop->createMethodCall(kRemoteDesktop, method);
    leading(call);
    options.insert_or_assign("handle_token", sdbus::Variant(token));
    call << options;
    bus->remote_desktop->callMethod(call);
  } catch (const sdbus::Error& e) {
    return dbus_error(e);
  }

  auto item = wait_for_response(std::move(*sub), stage);
  if (!item) return std::move(item).error();
  if (!item->signal) return Error::format("the portal hung up mid-request ({})", stage.name);
  auto response = portal_response(*item->signal);
  if (!response) return std::move(response).error();
  if (response->code == 0) return std::move(response->results);
  if (response->code == 1) return Error("permission was refused at the dialog");
  return Error::format("the portal cancelled the request (code {})", response->code);
}

}  // namespace ks
