/*
 * Prints a diagnosis of input injection. It first shows the session's environment variables and
 * the state of /dev/uinput, then names the backend that choose_input_backend opens. It then moves
 * the pointer and reads its position back from the X server to tell whether the moves took effect.
 * Each outcome, from no backend to a pointer that moved and returned, prints its own block of
 * advice.
 */
#include "linux/doctor.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <xcb/xcb.h>

#include "input/status_texts.hpp"
#include "linux/backend_choice.hpp"
#include "linux/uinput_access.hpp"
#include "logging/log.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

void say(const std::string& line) { log::print(line + "\n"); }

void label(const char* name, const std::string& value) { say(fmt::format("  {:<18}{}", name, value)); }

std::string env_or_unset(const char* name) {
  const char* v = std::getenv(name);
  // Values that are not UTF-8 print as unset, and control characters are shown escaped rather than
  // written raw.
  if (!v || !is_utf8(v)) return "(unset)";
  return log::escape_control(v);
}

std::string yes_no(const char* name) { return std::getenv(name) ? "yes" : "no"; }

std::string uinput_state() {
  if (uinput_writable()) return "writable";
  struct stat st;
  // Once the device is known not to be writable, a failing stat is reported as the module not
  // being loaded, and an existing node as a permission problem.
  if (::stat("/dev/uinput", &st) != 0) return "missing (the uinput module is not loaded)";
  return "exists, but this user cannot write to it";
}

std::string show(PointerPos p) { return fmt::format("({}, {})", p.first, p.second); }

void no_backend_block(const Error& error) {
  say("  RESULT: no backend could be opened.");
  say("");
  say("  " + error.full());
  say("");
  // Without WAYLAND_DISPLAY the only advice is the uinput grant. Under Wayland the portal
  // explanation comes first.
  if (!std::getenv("WAYLAND_DISPLAY")) {
    say("  Try:  kestrown-server --grant-uinput");
    return;
  }
  say("  On Wayland the desktop must grant input through its own dialog.");
  say("  If no dialog appeared, this desktop may not implement the");
  say("  RemoteDesktop portal. Installing xdg-desktop-portal-gnome or");
  say("  xdg-desktop-portal-kde usually provides it. Failing that:");
  say("    kestrown-server --grant-uinput");
}

void did_not_move_block(PointerPos p0, PointerPos p1) {
  say("  RESULT: the backend accepted every event and the pointer did NOT move.");
  say(fmt::format("  It stayed at {} (and {} after).", show(p0), show(p1)));
  say("");
  if (!std::getenv("WAYLAND_DISPLAY")) {
    say("  Try the kernel road, which no X server can intercept:");
  } else {
    say("  This is what XWayland looks like from the wrong side, or a");
    say("  portal session the compositor is ignoring. The kernel road");
    say("  does not depend on the desktop at all:");
  }
  say("    kestrown-server --grant-uinput");
}

}  // namespace

std::optional<PointerPos> pointer_position() {
  // Without DISPLAY there is no X server to ask. The nullopt makes run_doctor report that movement
  // cannot be measured.
  if (!std::getenv("DISPLAY")) return std::nullopt;
  int screen_no = 0;
  // xcb_connect returns a connection object even on failure, so xcb_disconnect runs on both paths.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  std::optional<PointerPos> pos;
  if (!xcb_connection_has_error(c)) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // screen_no is the screen chosen by the display name. The roots iterator is advanced to it and
    // stops early if fewer screens exist.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) {
      xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, it.data->root), nullptr);
      if (r) pos = PointerPos{r->root_x, r->root_y};
      // The reply is allocated by xcb and freed here. It may be null when the query failed, and
      // free accepts null.
      std::free(r);
    }
  }
  xcb_disconnect(c);
  return pos;
}

Status run_doctor() {
  say("Kestrown, what this computer can do");
  say("");
  label("session type", env_or_unset("XDG_SESSION_TYPE"));
  label("desktop", env_or_unset("XDG_CURRENT_DESKTOP"));
  label("WAYLAND_DISPLAY", yes_no("WAYLAND_DISPLAY"));
  label("DISPLAY", yes_no("DISPLAY"));
  label("/dev/uinput", uinput_state());
  say("");
  say("  trying the input backends, best first:");
  say("");
  log::flush_console();  // seen before the slow step

  auto backend = choose_input_backend();
  // Failing to open any backend prints advice but still returns success, since the report itself
  // completed.
  if (!backend) {
    no_backend_block(backend.error());
    return {};
  }
  say("  opened: " + input_backend_description().value_or("?"));
  say("");
  say("  moving the pointer 120 px right and back...");
  log::flush_console();  // seen before the slow step

  auto p0 = pointer_position();
  // Read the pointer after the first move too: the moves add up to zero, so the
  // end position alone cannot tell a pointer that followed them from one that never moved.
  std::optional<PointerPos> mid;
  // The three moves sum to zero, so a working pointer ends where it started. With 140 ms after
  // each move, the probe lasts about 420 ms.
  const InputEvent::MoveRel moves[] = {{120, 0}, {0, 120}, {-120, -120}};
  bool refused = false;
  for (size_t i = 0; i < std::size(moves); ++i) {
    if (auto applied = (*backend)->apply(InputEvent{moves[i]}); !applied) {
      say("   the backend refused the move: " + applied.error().full());
      refused = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(140));
    // Only the first move is read back, because at that point the pointer should sit 120 px right
    // of the start.
    if (i == 0) mid = pointer_position();
  }
  auto p1 = pointer_position();
  say("");
  if (refused) {
    say("  RESULT: the backend opened but will not accept movement. That is");
    say("  the case this tool used to report as working.");
  } else if (!p0 || !p1) {
    say("  RESULT: events were accepted. Whether the pointer moved cannot be");
    say("  measured here, that needs an X server to ask, and this session");
    say("  has none.");
    say("");
    say("  Watch the cursor and run this again; it moves right, then down,");
    say("  then back, over about half a second. If nothing moved:");
    say("    kestrown-server --grant-uinput");
  } else if (mid == p0 && *p1 == *p0) {
    did_not_move_block(*p0, *p1);
  } else {
    say("  RESULT: input works, the pointer moved, and came back.");
    say(fmt::format("  {} \u2192 {} during the probe.", show(*p0), show(*p1)));
    say("  If the cursor still does not move from the phone, the problem is");
    say("  between the phone and this computer, not here.");
  }
  return {};
}

}  // namespace ks
