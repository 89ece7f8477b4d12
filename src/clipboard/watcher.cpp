#include "clipboard/watcher.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "clipboard/clipboard.hpp"

namespace ks {

void watch_clipboard(BroadcastSender<ClipboardEvent> sender) {
  // What is on the clipboard at start is the baseline, not a change.
  (void)clipboard_change_stamp();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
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
