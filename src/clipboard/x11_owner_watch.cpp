/*
 * Watches for changes of owner of the X CLIPBOARD selection over a private xcb connection. open()
 * connects through DISPLAY, negotiates XFixes and subscribes the root window of the default screen
 * to owner-change events; any failed step disconnects and gives no watch. After that, changed()
 * drains queued events without blocking and broken() reports a dead connection.
 */
#include "clipboard/x11_owner_watch.hpp"

#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

namespace ks {
namespace {

// xcb replies are malloc'd, so they are released with std::free.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPtr<Reply> own(Reply* r) {
  return ReplyPtr<Reply>(r, &std::free);
}

}  // namespace

std::unique_ptr<X11OwnerWatch> X11OwnerWatch::open() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns a connection object even on failure, and it still has to be disconnected.
  auto fail = [c] {
    xcb_disconnect(c);
    return nullptr;
  };
  if (xcb_connection_has_error(c)) return fail();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return fail();
  // XFixes answers nothing before the client has said which version it speaks.
  auto version = own(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 1, 0), nullptr));
  if (!version) return fail();

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps the root iterator to the default screen that xcb_connect reported.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return fail();
  constexpr const char* kName = "CLIPBOARD";
  auto atom = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(kName), kName), nullptr));
  if (!atom) return fail();

  // A checked request, so a refusal comes back through xcb_request_check instead of arriving as an
  // event.
  auto select = xcb_xfixes_select_selection_input_checked(
      c, screens.data->root, atom->atom,
      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  if (auto* err = xcb_request_check(c, select)) {
    std::free(err);
    return fail();
  }
  // XFixes event codes are offsets from the first_event base that the server assigned.
  return std::unique_ptr<X11OwnerWatch>(new X11OwnerWatch(c, ext->first_event));
}

X11OwnerWatch::~X11OwnerWatch() { xcb_disconnect(connection_); }

bool X11OwnerWatch::changed() {
  bool seen = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    // The 0x7f mask drops the bit that marks events sent with SendEvent.
    if ((event->response_type & 0x7f) == first_event_ + XCB_XFIXES_SELECTION_NOTIFY) seen = true;
    std::free(event);
  }
  // A broken connection counts as a change, so the caller reads the clipboard instead of trusting
  // a silent watch.
  return seen || broken();
}

bool X11OwnerWatch::broken() const { return xcb_connection_has_error(connection_) != 0; }

}  // namespace ks
