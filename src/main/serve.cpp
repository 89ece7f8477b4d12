#include "main/serve.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clipboard/watcher.hpp"
#include "discovery/discovery.hpp"
#include "dispatch/banner.hpp"
#include "dispatch/handler.hpp"
#include "input/injector.hpp"
#include "linux/backend_choice.hpp"
#include "linux/uinput_access.hpp"
#include "logging/log.hpp"
#include "pairing_page/server.hpp"
#include "runtime/cpus.hpp"
#include "runtime/heap_trim.hpp"
#include "runtime/io_pool.hpp"
#include "screen/capture_thread.hpp"
#include "screen/cursor.hpp"
#include "server/ws_server.hpp"
#include "state/state.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server";

[[noreturn]] void idle_forever(BroadcastSender<FocusChange> focus_sender) {
  // Nothing sends focus changes on Linux; holding this sender keeps the channel open for the sessions.
  (void)focus_sender;
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

boost::asio::awaitable<void> pairing_page_task(std::shared_ptr<ServerState> state) {
  Status st = co_await pairing_page::serve_pairing_page(std::move(state));
  if (!st) log::warn(kTarget, "pairing page unavailable: {}", st.error().full());
}

}  // namespace

Status serve(Config cfg, const Args& a) {
  give_big_blocks_back_at_once();
  if (!std::getenv("WAYLAND_DISPLAY") && !std::getenv("DISPLAY") && !uinput_writable()) {
    log::warn(kTarget,
              "no graphical session and no /dev/uinput access, the cursor will not move. Run "
              "`kestrown-server --grant-uinput` once for headless use.");
  }
  InjectorSender injector = spawn_injector([dry_run = a.dry_run] { return open_input_backend(dry_run); });

  auto [clipboard_sender, clipboard_first] = Broadcast<SharedMessage>::channel(kClipboardBroadcastSlots);
  { auto drop = std::move(clipboard_first); }
  if (auto st = spawn_clipboard_watcher(clipboard_sender); !st) return st;
  auto [focus_sender, focus_first] = Broadcast<FocusChange>::channel(kFocusBroadcastSlots);
  { auto drop = std::move(focus_first); }

  if (auto st = discovery::start_discovery(cfg); !st) return st;

  PairingPin pin = new_pairing_pin();
  auto hub = new_screen_hub({start_capture_thread, start_cursor_thread});
  auto [unpair_sender, unpair_first] = Broadcast<UnpairNotice>::channel(kUnpairBroadcastSlots);
  { auto drop = std::move(unpair_first); }

  auto state = std::make_shared<ServerState>(ServerState::Parts{
      std::move(cfg), std::move(pin), std::move(injector), focus_sender, std::move(clipboard_sender),
      std::move(hub), std::move(unpair_sender), a.dry_run, a.allow_shell});
  if (a.allow_shell) log::warn(kTarget, "shell steps in macros are ENABLED, any paired device can run commands");
  print_banner(*state);

  // The runtime: as many worker threads as there are cores this process may use (under taskset
  // or a container limit, more threads would only take turns), each with its own I/O context.
  auto pool = std::make_shared<IoPool>(usable_cpus());
  boost::asio::co_spawn(pool->first(), pairing_page_task(state), boost::asio::detached);
  boost::asio::co_spawn(pool->first(), ws_server_task(state, dispatch_handler(), [pool] { return pool->next(); }),
                        boost::asio::detached);
  pool->start([](const std::exception& e) { log::error(kTarget, "a task failed: {}", e.what()); });
  idle_forever(std::move(focus_sender));
}

}  // namespace ks
