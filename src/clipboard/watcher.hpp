#pragma once
// The "clipboard-watcher" thread: looks at the clipboard text every 700 ms
// (under X11 only after the clipboard got a new owner), reads a failed or cut
// read again, and publishes each change to every session as one message encoded once.

#include "error.hpp"
#include "protocol/server_msg.hpp"
#include "runtime/broadcast.hpp"

namespace ks {

// Starts the detached watcher thread; fails with "spawn clipboard watcher"
// over the system's error when no thread can be made.
Status spawn_clipboard_watcher(BroadcastSender<SharedMessage> sender);

// The thread's body; never returns.
[[noreturn]] void watch_clipboard(BroadcastSender<SharedMessage> sender);

}  // namespace ks
