#pragma once
// state/: the state shared by the server's tasks and the pairing page, and the notices it carries.
//
// The one state that every task of the server shares by reference count.
// Each lock guards the value just before it and is held only for a short read
// or write, never across a wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "config/dialog_pacer.hpp"
#include "config/pin.hpp"
#include "config/pin_guard.hpp"
#include "input/injector_queue.hpp"
#include "protocol/server_msg.hpp"
#include "runtime/broadcast.hpp"
#include "screen/hub.hpp"
#include "state/focus_change.hpp"
#include "state/linked_phones.hpp"
#include "state/unpair_notice.hpp"

namespace ks {

inline constexpr std::size_t kClipboardBroadcastSlots = 16;
inline constexpr std::size_t kUnpairBroadcastSlots = 8;
inline constexpr std::int64_t kDryRunVolumeAtStart = 50;

struct ServerState {
  // What start-up hands over; the locks are made here.
  struct Parts {
    Config config;
    PairingPin pairing;
    InjectorSender injector;
    BroadcastSender<FocusChange> focus_sender;
    BroadcastSender<SharedMessage> clipboard_sender;
    std::shared_ptr<ScreenHub> screen;
    BroadcastSender<UnpairNotice> unpair_sender;
    bool dry_run = false;
    bool allow_shell = false;
  };

  explicit ServerState(Parts p)
      : config(std::move(p.config)),
        pairing(std::move(p.pairing)),
        injector(std::move(p.injector)),
        focus_sender(std::move(p.focus_sender)),
        clipboard_sender(std::move(p.clipboard_sender)),
        screen(std::move(p.screen)),
        unpair_sender(std::move(p.unpair_sender)),
        dry_run(p.dry_run),
        allow_shell(p.allow_shell) {}

  Config config;
  std::mutex config_mutex;
  std::int64_t dry_run_volume = kDryRunVolumeAtStart;
  std::mutex dry_run_volume_mutex;
  PairingPin pairing;
  PinGuard pin_guard;  // who may try the PIN
  DialogPacer dialog_pacer;  // who gets the approval dialog
  std::optional<std::chrono::steady_clock::time_point> page_opened_for_phone;  // at most once a minute
  std::mutex pairing_mutex;  // guards the four above
  InjectorSender injector;
  BroadcastSender<FocusChange> focus_sender;
  BroadcastSender<SharedMessage> clipboard_sender;
  std::shared_ptr<ScreenHub> screen;
  BroadcastSender<UnpairNotice> unpair_sender;
  LinkedPhones linked_phones;  // the sessions an unpair notice would close
  bool dry_run = false;
  bool allow_shell = false;
};

}  // namespace ks
