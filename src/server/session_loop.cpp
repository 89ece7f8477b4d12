/*
 * Runs a session after its opening as one coroutine that polls six sources, serving at most one
 * ready message per round. The sources are the phone's frames and five broadcasts: focus,
 * clipboard, screen, cursor and unpair. All sources ring one Wake; when none is ready the loop
 * waits on it, and after 128 rounds back to back it reposts itself. Until the session is
 * authenticated, only the phone's frames are read. A step of End stops the loop, after which the
 * screen watch is released, the receivers are dropped and held buttons are let go.
 */
#include "server/session_loop.hpp"

#include <array>
#include <optional>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "logging/log.hpp"
#include "protocol/client_msg.hpp"
#include "runtime/blocking_pool.hpp"
#include "state/state.hpp"

namespace ks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";
// One branch per source, numbered as the cases of ready and serve, with 0 being the phone.
constexpr int kBranches = 6;
// Rounds served back to back before the loop lets other tasks of its thread run.
constexpr int kBudget = 128;

// Nothing: the source had no message; Served: one message was handled; End: the session must stop.
enum class Step { Nothing, Served, End };

std::uint32_t random_branch() {
  // Each thread seeds its own generator once, so threads share no generator state; the modulo
  // below maps the result to 0..5.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() % kBranches;
}

// A message of megabytes takes tens of milliseconds to parse: not on this thread.
constexpr std::size_t kParsedHere = 1024 * 1024;

// A job that could not run is told apart from a text that does not parse: it is no fault of the phone.
asio::awaitable<JobOutcome<Result<ClientMsg>>> parse_elsewhere(std::string text) {
  std::string task = "parse_client_msg";
  auto job = [text = std::move(text)] { return parse_client_msg(text); };
  // Yields either the parse result or a JobFailure when the job could not run or threw.
  auto parsed = co_await run_blocking(std::move(task), std::move(job));
  co_return parsed;
}

// Builds a binary message of tag byte 3 followed by the JPEG: a 1000-byte JPEG becomes 1001 bytes.
std::vector<std::uint8_t> whole_frame_message(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> out;
  out.reserve(jpeg.size() + 1);
  out.push_back(3);
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

// Every from_* method takes at most one item from its source with try_receive and never waits on
// it.
struct Loop {
  Session& s;
  IncomingReceiver& incoming;
  const SessionHandler& handler;
  BroadcastReceiver<FocusChange> focus;
  BroadcastReceiver<SharedMessage> clipboard;
  BroadcastReceiver<ScreenEvent> screen;
  BroadcastReceiver<CursorRecord> cursor;
  BroadcastReceiver<UnpairNotice> unpair;

  // Tiles, cursor records and geometry go out only while the session watches the screen in tile
  // mode.
  bool tile_mode() const { return s.watching && s.tiles; }

  // Kept between frames so that a frame's requests cost no allocation; a long
  // frame goes to the injector in pieces of this many.
  static constexpr std::size_t kPointerBatch = 16;
  std::vector<InjectorRequest> pointer_batch;

  void flush_pointer_batch() {
    // Never waits: a busy injector loses motion rather than holding up the session.
    (void)s.state->injector.try_send_each(pointer_batch);
    // Cleared whether or not the injector took the requests, so lost ones are not retried.
    pointer_batch.clear();
  }

  // A frame of 40 records (200 bytes) goes out as 16, then 16, then the remaining 8 after the
  // loop.
  void inject_pointer(const std::vector<std::uint8_t>& frame) {
    for_each_pointer_record(frame, [&](InputEvent event) {
      pointer_batch.push_back(InjectorRequest{std::nullopt, std::move(event)});
      if (pointer_batch.size() == kPointerBatch) flush_pointer_batch();
    });
    if (!pointer_batch.empty()) flush_pointer_batch();
  }

  asio::awaitable<Step> from_phone() {
    auto frame = incoming.try_receive();
    // Empty and finished means the phone is gone; empty otherwise means the wake was for another
    // source.
    if (!frame) co_return incoming.finished() ? Step::End : Step::Nothing;
    if (auto* bin = std::get_if<IncomingFrame::Binary>(&frame->value)) {
      // Pointer frames that arrive before authentication are consumed and dropped.
      if (s.authenticated) inject_pointer(bin->bytes);
      co_return Step::Served;
    }
    auto& text = std::get<IncomingFrame::Text>(frame->value).text;
    // Not one expression with ?: g++ 12 destroys the temporaries of a co_await in one twice.
    std::optional<Result<ClientMsg>> msg;
    // Texts under 1 MiB (1048576 bytes) are parsed inline.
    if (text.size() < kParsedHere) {
      msg.emplace(parse_client_msg(text));
    } else {
      // Refused rather than waited for: the loop must not stop behind the phone's own jobs.
      auto permit = s.jobs->try_take();
      // The permit lives to the end of this branch, so it counts against kSessionJobs for the
      // whole parse.
      if (!permit) {
        ServerMsg item = ServerMsg::Error{"busy", std::string(kJobsBusy)};
        co_await queue_message(s.outgoing, std::move(item));
        co_return Step::Served;
      }
      auto parsed = co_await parse_elsewhere(std::move(text));
      // A job that failed is answered with "panic" and its description, and the session goes on.
      if (auto* failed = std::get_if<JobFailure>(&parsed)) {
        ServerMsg item = ServerMsg::Error{"panic", std::move(failed->description)};
        co_await queue_message(s.outgoing, std::move(item));
        co_return Step::Served;
      }
      msg.emplace(std::get<0>(std::move(parsed)));
    }
    // A parse error is answered with "bad_json" and the loop goes on; only the handler returning
    // false ends it.
    if (!*msg) {
      {
        ServerMsg item = ServerMsg::Error{"bad_json", msg->error().full()};
        co_await queue_message(s.outgoing, std::move(item));
      }
      co_return Step::Served;
    }
    co_return co_await handler.request(s, std::move(**msg)) ? Step::Served : Step::End;
  }

  asio::awaitable<Step> from_clipboard() {
    auto r = clipboard.try_receive();
    if (!r) co_return Step::Nothing;
    // Encoded once by the watcher: a watching session queues the same text as every other.
    if (auto* message = std::get_if<0>(&*r); message && s.clip_watch) co_await queue_shared_message(s.outgoing, std::move(*message));
    co_return Step::Served;
  }

  asio::awaitable<void> tiles(const ScreenEvent::Tiles& t) {
    // A keyframe is always queued, waiting for room if needed, and it ends congestion.
    if (t.keyframe) {
      s.congested = false;
      {
        Outgoing item = Outgoing{Outgoing::Binary{{}, t.message}};
        co_await s.outgoing.send(std::move(item));
      }
    } else if (s.congested) {
      // dropped until the next keyframe
    } else if (s.outgoing.free_room() >= kBinaryFrameReserve) {
      {
        Outgoing item = Outgoing{Outgoing::Binary{{}, t.message}};
        co_await s.outgoing.send(std::move(item));
      }
    } else {
      // Without room, this delta and every later one are dropped, and the screen source is asked
      // for a keyframe that resumes sending.
      s.congested = true;
      s.state->screen->keyframe_requested.store(true, std::memory_order_relaxed);
    }
  }

  asio::awaitable<Step> from_screen() {
    auto r = screen.try_receive();
    if (!r) co_return Step::Nothing;
    // A lagged receiver has missed events; in tile mode, deltas stop until a keyframe is sent.
    if (std::holds_alternative<Lagged>(*r)) {
      if (tile_mode()) {
        s.congested = true;
        s.state->screen->keyframe_requested.store(true, std::memory_order_relaxed);
      }
    } else if (auto* event = std::get_if<ScreenEvent>(&*r)) {
      if (auto* f = std::get_if<ScreenEvent::Frame>(&event->value)) {
        // Whole JPEG frames go out only while the session watches without tiles.
        if (s.watching && !s.tiles) {
          std::vector<std::uint8_t> item = whole_frame_message(*f->jpeg);
          co_await queue_binary_frame(s.outgoing, std::move(item));
        }
      } else if (auto* t = std::get_if<ScreenEvent::Tiles>(&event->value)) {
        if (tile_mode()) co_await tiles(*t);
      } else if (auto* g = std::get_if<ScreenEvent::Geometry>(&event->value)) {
        if (tile_mode()) {
          // In tile mode, a geometry change is reported as a screen status carrying the new width
          // and height.
          ServerMsg item = ServerMsg::ScreenStatus{true, std::nullopt, g->width, g->height};
          co_await queue_message(s.outgoing, std::move(item));
        }
      }
    }
    co_return Step::Served;
  }

  asio::awaitable<Step> from_cursor() {
    auto r = cursor.try_receive();
    if (!r) co_return Step::Nothing;
    // Cursor records are forwarded as their raw bytes, in tile mode only.
    if (auto* rec = std::get_if<CursorRecord>(&*r); rec && tile_mode())
      {
        std::vector<std::uint8_t> item = std::vector<std::uint8_t>(rec->begin(), rec->end());
        co_await queue_binary_frame(s.outgoing, std::move(item));
      }
    co_return Step::Served;
  }

  asio::awaitable<Step> from_unpair() {
    auto r = unpair.try_receive();
    if (!r) co_return Step::Nothing;
    auto* notice = std::get_if<UnpairNotice>(&*r);
    // A lag or any other result that is not a notice is consumed without ending the session.
    if (!notice) co_return Step::Served;
    // The store keeps ids cut short, and so does the notice of an unpairing.
    const bool ours = notice->device_id == stored_phone_text(s.device_id) ||
                      (s.paired_device_id && notice->device_id == stored_phone_text(*s.paired_device_id));
    if (!ours) co_return Step::Served;
    log::event(log::Level::Info, kTarget, "unpaired, closing the session", {{"device", s.device_name}});
    {
      ServerMsg item = ServerMsg::Error{"unpaired", "this computer no longer trusts this phone"};
      co_await queue_message(s.outgoing, std::move(item));
    }
    // End is returned after the error is queued, so the reason is queued ahead of the loop's
    // cleanup.
    co_return Step::End;
  }

  asio::awaitable<Step> from_focus() {
    auto r = focus.try_receive();
    if (!r) co_return Step::Nothing;
    if (auto* f = std::get_if<FocusChange>(&*r)) {
      ServerMsg item = ServerMsg::Focus{f->app, f->bundle};
      co_await queue_message(s.outgoing, std::move(item));
    }
    co_return Step::Served;
  }

  // Must map branches the same way serve does; the default case covers 5, focus.
  bool ready(int branch) const {
    switch (branch) {
      case 0: return incoming.ready();
      case 1: return clipboard.ready();
      case 2: return screen.ready();
      case 3: return cursor.ready();
      case 4: return unpair.ready();
      default: return focus.ready();
    }
  }

  asio::awaitable<Step> serve(int branch) {
    switch (branch) {
      case 0: return from_phone();
      case 1: return from_clipboard();
      case 2: return from_screen();
      case 3: return from_cursor();
      case 4: return from_unpair();
      default: return from_focus();
    }
  }

  // One round: the enabled sources looked at from a random start, the first with something
  // wins. Looking costs no coroutine; only the winner's is run.
  std::optional<int> winner() const {
    // The random start keeps a busy source from always winning over those after it: with start 4,
    // the order is 4, 5, 0, 1, 2, 3.
    const int start = static_cast<int>(random_branch());
    for (int i = 0; i < kBranches; ++i) {
      const int branch = (start + i) % kBranches;
      // Before authentication only branch 0 is looked at, so broadcasts are not read.
      if (branch != 0 && !s.authenticated) continue;
      if (ready(branch)) return branch;
    }
    return std::nullopt;
  }
};

}  // namespace

asio::awaitable<void> run_session_loop(Session& s, const SessionHandler& handler, IncomingReceiver& incoming,
                                       std::shared_ptr<Wake> wake) {
  const auto& st = *s.state;
  // The last member, pointer_batch, starts empty.
  Loop loop{s,
            incoming,
            handler,
            st.focus_sender.subscribe(),
            st.clipboard_sender.subscribe(),
            st.screen->screen_sender.subscribe(),
            st.screen->cursor_sender.subscribe(),
            st.unpair_sender.subscribe(),
            {}};
  // The broadcasts ring the same wake as incoming, so one wait covers all six sources.
  loop.focus.notify_on(wake);
  loop.clipboard.notify_on(wake);
  loop.screen.notify_on(wake);
  loop.cursor.notify_on(wake);
  loop.unpair.notify_on(wake);
  // The entry lists the stored forms of the hello's id and any paired id, and it lives until the
  // function returns.
  std::vector<std::string> ids{stored_phone_text(s.device_id)};
  if (s.paired_device_id) ids.push_back(stored_phone_text(*s.paired_device_id));
  LinkedPhones::Entry linked(s.state->linked_phones, std::move(ids));

  int served_in_a_row = 0;
  for (;;) {
    const auto branch = loop.winner();
    // With no winner the step is Nothing, and the loop sleeps on the wake.
    const Step step = branch ? co_await loop.serve(*branch) : Step::Nothing;
    if (step == Step::End) break;
    if (step == Step::Nothing) {
      served_in_a_row = 0;
      co_await wake->wait();
    } else if (++served_in_a_row == kBudget) {
      served_in_a_row = 0;
      // Reposting to the executor lets its other tasks run before the loop continues, so a steady
      // stream cannot hold the thread.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  // Gives up the watch, keeping the session's tile setting, only if the session was watching.
  if (s.watching) s.state->screen->set_screen_watch(false, s.tiles, std::nullopt);
  // Empty receivers replace the subscriptions, letting them go before the buttons are released.
  loop.focus = {};
  loop.clipboard = {};
  loop.screen = {};
  loop.cursor = {};
  loop.unpair = {};
  // Releases the buttons now; the emptied list leaves the destructor nothing to send.
  release_held_buttons(s);
}

}  // namespace ks
