#pragma once
// Notices a new owner of the X clipboard from XFixes selection events on a
// connection of its own. The owner itself is never asked anything: xclip
// answers every target, TIMESTAMP included, with all of its data.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

namespace ks {

class X11OwnerWatch {
 public:
  // None without a reachable X server (DISPLAY) or without XFixes.
  static std::unique_ptr<X11OwnerWatch> open();
  ~X11OwnerWatch();
  X11OwnerWatch(const X11OwnerWatch&) = delete;
  X11OwnerWatch& operator=(const X11OwnerWatch&) = delete;

  // Whether the clipboard got a new owner, or lost its owner, since the last
  // call; never blocks.
  bool changed();
  // The connection is gone (the X server ended): nothing more will be noticed.
  bool broken() const;

 private:
  X11OwnerWatch(xcb_connection_t* connection, std::uint8_t first_event)
      : connection_(connection), first_event_(first_event) {}

  xcb_connection_t* connection_;
  std::uint8_t first_event_;
};

}  // namespace ks
