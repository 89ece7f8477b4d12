#include "clipboard/watcher.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "clipboard/read_retry.hpp"
#include "clipboard/x11_owner_watch.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;

constexpr auto kRound = 700ms;

enum class Hint { Unchanged, NewOwner, Unknown };

// Whether a round has to read the clipboard at all. Reading means running
// helpers, and an image on the clipboard is megabytes each time; under X11 a
// clipboard without a new owner cannot have changed. Without an owner watch
// (Wayland, no X server yet) every round reads.
class ChangeHint {
 public:
  ChangeHint() { reopen(); }

  Hint look() {
    if (std::getenv("WAYLAND_DISPLAY")) {
      x11_.reset();
      return Hint::Unknown;
    }
    // Changes before a new watch was opened went unseen.
    if (!x11_ || x11_->broken()) return reopen();
    return x11_->changed() ? Hint::NewOwner : Hint::Unchanged;
  }

 private:
  Hint reopen() {
    x11_ = std::getenv("WAYLAND_DISPLAY") ? nullptr : X11OwnerWatch::open();
    return x11_ ? Hint::NewOwner : Hint::Unknown;
  }

  std::unique_ptr<X11OwnerWatch> x11_;
};

}  // namespace

void watch_clipboard(BroadcastSender<SharedMessage> sender) {
  ChangeHint hint;
  ReadRetry retry;
  // What is on the clipboard at start is the baseline, not a change.
  (void)clipboard_change_stamp();
  std::optional<std::chrono::milliseconds> again;
  for (;;) {
    std::this_thread::sleep_for(again.value_or(kRound));
    const Hint seen = hint.look();
    if (seen == Hint::NewOwner) retry.owner_changed();
    if (seen == Hint::Unchanged && !again) continue;
    // Read once; the same text is compared, published and sent to every phone.
    auto text = read_clipboard_text_whole();
    again = retry.after_read(text.ok());
    if (again) continue;
    auto event = clipboard_change(text ? std::move(*text) : std::string());
    if (event) sender.send(share_clipboard_event(std::move(*event)));
  }
}

Status spawn_clipboard_watcher(BroadcastSender<SharedMessage> sender) {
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
