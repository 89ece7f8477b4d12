#pragma once
// One request to the desktop portal: a method call whose real answer comes later,
// as a Response signal on a request object of its own.

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ks {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

using PortalDict = std::map<std::string, sdbus::Variant>;

// What one opening holds on the bus. Shared with the waiting threads, so that a wait
// given up on never outlives the connection it reads. The proxy goes before the connection.
struct PortalBus {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> remote_desktop;
};

struct PortalResponse {
  std::uint32_t code = 0;
  PortalDict results;
};

struct PortalStage {
  const char* name;
  std::chrono::seconds wait;
};

// The D-Bus client's own text for one of its errors.
inline Error dbus_error(const sdbus::Error& e) { return Error(e.what()); }

// "kestrown" and the next value of the process-wide counter.
std::string next_request_token();
// Where the portal announces the answer to the request with `token` made by `unique_name`.
std::string request_object_path(std::string_view unique_name, std::string_view token);

// The response code and the results carried by one Response signal.
Result<PortalResponse> portal_response(sdbus::Signal& signal);

// Calls `method` with the arguments that `leading` appends, then `options` with the
// request's "handle_token" added, and waits up to the stage's time for the answer.
// Returns the results of an accepted request.
Result<PortalDict> run_portal_request(const std::shared_ptr<PortalBus>& bus, const PortalStage& stage,
                                      const std::string& method,
                                      const std::function<void(sdbus::MethodCall&)>& leading, PortalDict options);

}  // namespace ks
