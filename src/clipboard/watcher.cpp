#include "clipboard/watcher.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "clipboard/x11_owner_watch.hpp"

namespace ks {
namespace {

// Whether a round has to read the clipboard at all. Reading means running
// helpers, and an image on the clipboard is megabytes each time; under X11 a
// clipboard without a new owner cannot have changed. Without an owner watch
// (Wayland, no X server yet) every round reads.
class ChangeHint {
 public:
  ChangeHint() { reopen(); }

  bool maybe_changed() {
    if (std::getenv("WAYLAND_DISPLAY")) {
      x11_.reset();
      return true;
    }
    // Changes before a new watch was opened went unseen.
    if (!x11_ || x11_->broken()) return reopen();
    return x11_->changed();
  }

 private:
  bool reopen() {
    x11_ = std::getenv("WAYLAND_DISPLAY") ? nullptr : X11OwnerWatch::open();
    return true;
  }

  std::unique_ptr<X11OwnerWatch> x11_;
};

}  // namespace

void watch_clipboard(BroadcastSender<ClipboardEvent> sender) {
  ChangeHint hint;
  // What is on the clipboard at start is the baseline, not a change.
  (void)clipboard_change_stamp();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (!hint.maybe_changed()) continue;
    if (auto event = clipboard_watch_round()) sender.send(std::move(*event));
  }
}

Status spawn_clipboard_watcher(BroadcastSender<ClipboardEvent> sender) {
  try {
    std::thread thread([sender = std::move(sender)]() mutable { watch_clipboard(std::move(sender)); });
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(thread.native_handle(), "clipboard-watch");
    thread.detach();
  } catch (const std::system_error& e) {
    return Error::os(e.code().value()).context("spawn clipboard watcher");
  }
  return {};
}

}  // namespace ks
