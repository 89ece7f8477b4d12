#pragma once
// The "clipboard-watcher" thread: looks at the clipboard text every 700 ms
// (under X11 only after the clipboard got a new owner)
// and publishes each change to every session.

#include "error.hpp"
#include "protocol/clipboard_event.hpp"
#include "runtime/broadcast.hpp"

namespace ks {

// Starts the detached watcher thread; fails with "spawn clipboard watcher"
// over the system's error when no thread can be made.
Status spawn_clipboard_watcher(BroadcastSender<ClipboardEvent> sender);

// The thread's body; never returns.
[[noreturn]] void watch_clipboard(BroadcastSender<ClipboardEvent> sender);

}  // namespace ks
