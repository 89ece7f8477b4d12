/*
 * Injects input through the RemoteDesktop desktop portal. open_portal_session connects to the
 * session bus and runs CreateSession, SelectDevices and Start in that order through
 * run_portal_request, each with its own wait. It offers a stored restore token and saves a new one
 * so the grant can persist. PortalBackend then turns each InputEvent into Notify calls on the same
 * proxy, each naming the session path with an empty options dict. Absolute moves are accepted and
 * dropped.
 */
#include "linux/portal.hpp"

#include "input/key_names.hpp"
#include "input/key_strokes.hpp"
#include "linux/portal_request.hpp"
#include "linux/portal_token.hpp"
#include "logging/log.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server::linux::portal";

// The handle may arrive as an object path or a plain string; either form is turned into a string
// and then checked.
Result<std::string> session_handle(const PortalDict& results) {
  auto it = results.find("session_handle");
  if (it == results.end()) return Error("the portal returned no session");
  std::string handle;
  try {
    handle = it->second.containsValueOfType<sdbus::ObjectPath>() ? std::string(it->second.get<sdbus::ObjectPath>())
                                                                 : it->second.get<std::string>();
  } catch (const sdbus::Error& e) {
    return dbus_error(e).context("unreadable session handle");
  }
  // Putting it into a message checks its form, with the D-Bus client's own error.
  try {
    sdbus::Variant checked{sdbus::ObjectPath(handle)};
  } catch (const sdbus::Error& e) {
    return dbus_error(e);
  }
  return handle;
}

}  // namespace

PortalBackend::PortalBackend(std::shared_ptr<PortalBus> bus, std::string session_handle)
    : bus_(std::move(bus)), session_(std::move(session_handle)) {}

PortalBackend::~PortalBackend() = default;

// The D-Bus types of the last two arguments follow A and B, so the int32, uint32 and double
// parameters of the wrappers below set the message signature the portal receives.
template <class A, class B>
Status PortalBackend::notify(const char* method, A a, B b) {
  try {
    auto call = bus_->remote_desktop->createMethodCall(kRemoteDesktop, method);
    call << sdbus::ObjectPath(session_) << PortalDict{} << a << b;
    bus_->remote_desktop->callMethod(call);
  } catch (const sdbus::Error& e) {
    return dbus_error(e);
  }
  return {};
}

// state 1 presses and 0 releases, as in the button and key wrappers alike.
Status PortalBackend::notify_keyboard_keycode(std::int32_t keycode, std::uint32_t state) {
  return notify("NotifyKeyboardKeycode", keycode, state);
}
Status PortalBackend::notify_pointer_button(std::int32_t button, std::uint32_t state) {
  return notify("NotifyPointerButton", button, state);
}
Status PortalBackend::notify_pointer_motion(double dx, double dy) { return notify("NotifyPointerMotion", dx, dy); }
Status PortalBackend::notify_pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  return notify("NotifyPointerAxisDiscrete", axis, steps);
}

// The release is sent only if the press went through.
Status PortalBackend::click(std::int32_t button) {
  if (Status s = notify_pointer_button(button, 1); !s) return s;
  return notify_pointer_button(button, 0);
}

// Wheel notches, not NotifyPointerAxis: that one is smooth scrolling in
// surface pixels, where a notch would move about one pixel. An axis that did
// not move is not sent (portals refuse zero steps).
Status PortalBackend::scroll(std::int32_t dx, std::int32_t dy) {
  // Axis 0 carries vertical steps and axis 1 horizontal ones; vertical goes first, and its failure
  // stops the horizontal one.
  if (dy != 0)
    if (Status s = notify_pointer_axis_discrete(0, dy); !s) return s;
  if (dx != 0) return notify_pointer_axis_discrete(1, dx);
  return {};
}

// Ctrl, Shift with T sends Ctrl down, Shift down, T down, T up, Shift up, Ctrl up. Modifiers are
// released in reverse even when the key fails; release errors are dropped and the key's own result
// is returned.
Status PortalBackend::key_with_modifiers(const std::vector<std::uint16_t>& modifiers, std::uint16_t key) {
  for (auto m : modifiers) {
    if (Status s = notify_keyboard_keycode(m, 1); !s) return s;
  }
  Status result = notify_keyboard_keycode(key, 1);
  if (result) result = notify_keyboard_keycode(key, 0);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) (void)notify_keyboard_keycode(*it, 0);
  return result;
}

Status PortalBackend::apply(const InputEvent& event) {
  const auto& v = event.value;
  if (auto* e = std::get_if<InputEvent::MoveRel>(&v)) return notify_pointer_motion(e->dx, e->dy);
  if (std::holds_alternative<InputEvent::MoveAbs>(v)) return {};
  if (auto* e = std::get_if<InputEvent::Scroll>(&v)) return scroll(e->dx, e->dy);
  if (auto* e = std::get_if<InputEvent::Click>(&v)) return click(linux_button_code(e->btn));
  if (auto* e = std::get_if<InputEvent::ButtonDir>(&v)) {
    return notify_pointer_button(linux_button_code(e->btn), e->dir == ButtonDirection::Down ? 1 : 0);
  }
  // Lets type_text and press_combo send every stroke through key_with_modifiers.
  const auto press = [this](const std::vector<KeyCode>& mods, KeyCode key) { return key_with_modifiers(mods, key); };
  if (auto* e = std::get_if<InputEvent::Text>(&v)) return type_text(e->text, press);
  // Combo is the only alternative left here; any other alternative added to InputEvent would make
  // std::get throw.
  const auto& combo = std::get<InputEvent::Combo>(v);
  return press_combo(combo.key, combo.mods, press);
}

Result<std::unique_ptr<PortalBackend>> open_portal_session(const PortalWaits& waits) {
  // Shared so that run_portal_request and the backend keep the same connection and proxy alive.
  auto bus = std::make_shared<PortalBus>();
  try {
    bus->connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return dbus_error(e).context("no session D-Bus, is this a desktop session?");
  }
  try {
    bus->remote_desktop = sdbus::createProxy(*bus->connection, kPortalService, kPortalPath);
  } catch (const sdbus::Error& e) {
    return dbus_error(e).context("the RemoteDesktop portal is not available");
  }

  const auto no_leading = [](sdbus::MethodCall&) {};
  auto created = run_portal_request(bus, {"opening a session", waits.session}, "CreateSession", no_leading,
                                    {{"session_handle_token", sdbus::Variant(std::string("kestrown"))}});
  if (!created) return std::move(created).error();
  auto handle = session_handle(*created);
  if (!handle) return std::move(handle).error();
  const sdbus::ObjectPath session(*handle);

  PortalDict device_options{{"types", sdbus::Variant(std::uint32_t{3})},         // keyboard and pointer
                            {"persist_mode", sdbus::Variant(std::uint32_t{2})}};  // until revoked
  // A token kept from an earlier Start is offered so the portal can reuse that grant.
  if (auto token = read_restore_token()) device_options.emplace("restore_token", sdbus::Variant(*token));
  auto selected = run_portal_request(
      bus, {"choosing devices", waits.devices}, "SelectDevices", [&](sdbus::MethodCall& call) { call << session; },
      std::move(device_options));
  if (!selected) return std::move(selected).error();

  log::info(kTarget, "asking the desktop for input permission (a dialog may be on screen)");
  auto started = run_portal_request(
      bus, {"the Allow dialog", waits.allow}, "Start",
      [&](sdbus::MethodCall& call) { call << session << std::string(); }, {});
  if (!started) return std::move(started).error();
  // A returned token replaces the stored one; a Start without one leaves the stored token as it
  // was.
  if (auto it = started->find("restore_token");
      it != started->end() && it->second.containsValueOfType<std::string>()) {
    store_restore_token(it->second.get<std::string>());
  }

  log::info(kTarget, "input granted through the desktop portal");
  return std::make_unique<PortalBackend>(std::move(bus), *handle);
}

}  // namespace ks
