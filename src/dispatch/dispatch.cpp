/*
 * Routes one parsed phone message for a session. An unauthenticated session may only pair with the
 * PIN or ping, and anything else gets an "unauthorized" error. An authenticated session reaches
 * one handler per message kind. Pairing checks and counts the PIN in one locked guard call,
 * reports wrong tries, lock-outs and pauses, then saves the trusted phone and sends pair_ok, the
 * welcome and a fresh banner. After authentication, job_road decides whether a message needs a job
 * slot; without a free slot the request is refused before any work starts.
 */
#include "dispatch/dispatch.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "config/pin.hpp"
#include "dispatch/action_tasks.hpp"
#include "dispatch/banner.hpp"
#include "dispatch/clip_requests.hpp"
#include "dispatch/dispatch_replies.hpp"
#include "dispatch/dispatch_rules.hpp"
#include "dispatch/session_jobs.hpp"
#include "dispatch/welcome.hpp"
#include "logging/log.hpp"
#include "macros/macro_runner.hpp"
#include "runtime/blocking_pool.hpp"
#include "screen/x11_capture.hpp"
#include "server/peer.hpp"
#include "server/session.hpp"
#include "state/state.hpp"
#include "state/trust_saves.hpp"

namespace ks {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";
constexpr const char* kWaylandReason =
    "this desktop runs Wayland, and Wayland does not let applications read the screen the way X11 does, screen "
    "view is not available here yet";

using Msg = ClientMsg;

asio::awaitable<void> say(Session& s, ServerMsg msg) { co_await queue_message(s.outgoing, std::move(msg)); }

asio::awaitable<void> ack_if(Session& s, std::optional<std::uint64_t> id) {
  if (id) co_await say(s, reply::ack(*id));
}

// Tells the person at the computer, once, that the PIN checks are used up for a while.
asio::awaitable<void> report_pause(Session& s, std::chrono::seconds length) {
  log::warn(kTarget, "PIN pairing paused for {} s: {} PIN checks in a minute or {} in an hour were reached",
            length.count(), PinGuard::kChecksPerMinute, PinGuard::kChecksPerHour);
  co_await reprint_banner(s.state);
}

// PIN pairing: the guard checks the PIN and counts the try against the phone's address in one step.
asio::awaitable<bool> pin_pairing(Session& s, Msg::PairRequest req) {
  ServerState& st = *s.state;
  const std::string peer = pin_peer_key(s.peer_address);
  // The check and the per-address count run together under pairing_mutex, so two sessions cannot
  // both test a PIN before either try is counted.
  PinAttempt attempt = [&] {
    std::lock_guard lock(st.pairing_mutex);
    return st.pin_guard.attempt(st.pairing, peer, req.pin, PinGuard::Clock::now());
  }();
  // Any attempt kind other than Checked is answered as locked_out with no tries left, and the
  // session ends.
  if (attempt.kind != PinAttempt::Kind::Checked) {
    co_await say(s, reply::pair_fail("locked_out", 0));
    co_return false;
  }
  // Shared by the wrong-PIN and lock-out cases. It logs the per-address refusal period when one
  // started, and reports the pause when this try began one.
  auto after_wrong = [&]() -> asio::awaitable<void> {
    if (attempt.peer_cooldown.count() > 0)
      log::event(log::Level::Warn, kTarget,
                 fmt::format("pair requests refused for {} s after repeated wrong PINs", attempt.peer_cooldown.count()),
                 {{"peer", peer}});
    if (attempt.pause_began.count() > 0) co_await report_pause(s, attempt.pause_began);
  };
  const PinCheck check = attempt.check;
  switch (check.kind) {
    case PinCheck::Kind::Wrong:
      // A wrong PIN keeps the connection open, so the phone can try again within attempts_left.
      co_await say(s, reply::pair_fail("wrong_pin", check.attempts_left));
      co_await after_wrong();
      co_return true;
    case PinCheck::Kind::LockedOut:
      co_await say(s, reply::pair_fail("locked_out", 0));
      log::warn(kTarget, "pairing locked out; PIN rotated");
      co_await after_wrong();
      // When a pause began, report_pause has already reprinted the banner with the rotated PIN, so
      // it is not printed a second time.
      if (attempt.pause_began.count() == 0) co_await reprint_banner(s.state);  // the new PIN
      co_return false;
    case PinCheck::Kind::Accepted:
      // An accepted PIN can still be the try that starts a pause, and that pause is reported
      // before pairing goes on.
      if (attempt.pause_began.count() > 0) co_await report_pause(s, attempt.pause_began);
      break;
  }
  if (!opening_accepted(s)) {
    // Its place was just taken and the link is closing: a token nobody gets is not saved.
    co_await reprint_banner(s.state);  // the PIN was used up
    co_return false;
  }
  // If the trusted phone cannot be saved, the session ends with an error instead of authenticating
  // a phone whose trust was not persisted.
  Result<std::string> token = co_await save_paired_phone(s.state, req.device_id, req.device_name);
  if (!token) {
    log::error(kTarget, "persisting trusted device failed: {}", token.error().full());
    co_await say(s, reply::error("persist", "could not save pairing"));
    co_await reprint_banner(s.state);  // the PIN was used up all the same: show the one that works now
    co_return false;
  }
  // Session state changes only after the save. paired_device_id is set only when the phone pairs
  // under an id other than the session's own.
  pairing_saved(s, *token);
  s.authenticated = true;
  s.device_name = req.device_name;
  if (req.device_id != s.device_id) s.paired_device_id = req.device_id;
  log::event(log::Level::Info, kTarget, "paired", {{"device", s.device_name}});
  // pair_ok is queued before the welcome, so the token reaches the phone first.
  co_await say(s, reply::pair_ok(std::move(*token)));
  co_await send_welcome(s);
  co_await reprint_banner(s.state);
  co_return true;
}

asio::awaitable<bool> before_authentication(Session& s, Msg msg) {
  // The pairing result decides whether the loop goes on. Every other message sent before
  // authentication keeps the session open.
  if (auto* req = std::get_if<Msg::PairRequest>(&msg.value)) co_return co_await pin_pairing(s, std::move(*req));
  if (auto* ping = std::get_if<Msg::Ping>(&msg.value)) {
    co_await say(s, reply::pong(ping->id));
  } else {
    co_await say(s, reply::error("unauthorized", "pair first"));
  }
  co_return true;
}

asio::awaitable<void> input(Session& s, std::optional<std::uint64_t> id, InputEvent event) {
  co_await send_input(s.state->injector, s.outgoing, id, std::move(event));
}

asio::awaitable<void> media(Session& s, Msg::Media m, std::optional<JobPermit> permit) {
  ServerState& st = *s.state;
  // In dry run no permit was taken, because job_road gives dry-run media no road. Volume acts
  // update the simulated level under its own mutex and answer with ack and then the new volume.
  if (st.dry_run) {
    if (is_volume_act(m.act)) {
      std::int64_t level;
      {
        std::lock_guard lock(st.dry_run_volume_mutex);
        level = st.dry_run_volume = dry_run_volume_after(st.dry_run_volume, m.act, m.value);
      }
      co_await ack_if(s, m.id);
      co_await say(s, reply::volume(level));
    } else {
      log::event(log::Level::Info, kTarget, "dry-run: media action suppressed", {{"act", m.act}});
      co_await ack_if(s, m.id);
    }
    co_return;
  }
  // Outside dry run job_road gave a Beside road, so permit holds a slot. Mute, the three volume
  // acts and every other act each start a different task.
  auto task = m.act == "mute"          ? run_mute_toggle(s.outgoing, m.id)
              : is_volume_act(m.act) ? run_volume_action(s.outgoing, m.id, m.act, m.value)
                                     : run_media_action(s.outgoing, m.id, m.act);
  co_await start_beside(std::move(*permit), std::move(task));
}

asio::awaitable<void> power(Session& s, Msg::Power p, std::optional<JobPermit> permit) {
  // Dry-run power acts are logged and acked without a permit, which job_road did not request for
  // them.
  if (s.state->dry_run) {
    log::event(log::Level::Info, kTarget, "dry-run: power action suppressed", {{"act", p.act}});
    co_await ack_if(s, p.id);
    co_return;
  }
  auto task = run_power_action(s.outgoing, p.id, p.act);
  co_await start_beside(std::move(*permit), std::move(task));
}

asio::awaitable<void> screen_watch_on(Session& s, const Msg::ScreenWatch& w) {
  if (!screen_view_supported()) {
    co_await say(s, reply::screen_refused(kWaylandReason));
    co_return;
  }
  ScreenHub& hub = *s.state->screen;
  // A session that is already watching keeps its tile mode. The request's tiles flag counts only
  // on the first watch.
  const bool tiles = s.watching ? s.tiles : w.tiles.value_or(false);
  const WatchSettings settings = screen_watch_settings(tiles, w.max_width, w.fps);
  // A repeated tile watch only changes the stream width and rate and requests a keyframe. It
  // answers with the current stream size without running the size job.
  if (s.watching && tiles) {
    hub.update_stream_settings(true, settings.width, settings.fps);
    hub.keyframe_requested.store(true, std::memory_order_relaxed);
    const auto width = hub.stream_width.load(std::memory_order_relaxed);
    const auto height = hub.stream_height.load(std::memory_order_relaxed);
    co_await say(s, reply::screen_granted(width, height));
    co_return;
  }
  // The screen size for the chosen width is computed on the blocking pool. A crashed job and a
  // failed Result are both answered with screen_refused, the failed Result with its error chain.
  auto size = co_await run_blocking("screen_size_for_width",
                                    [width = settings.width] { return screen_size_for_width(width); });
  if (std::holds_alternative<JobFailure>(size)) {
    co_await say(s, reply::screen_refused("screen capture crashed"));
    co_return;
  }
  auto& scaled = std::get<0>(size);
  if (!scaled) {
    const std::string chain = scaled.error().full();
    log::warn(kTarget, "screen watch refused: {}", chain);
    co_await say(s, reply::screen_refused(chain));
    co_return;
  }
  const auto [width, height] = *scaled;
  // A repeated non-tile watch only updates the settings. A first watch marks the session, stores
  // the stream size for tiles and registers with the hub.
  if (s.watching) {
    hub.update_stream_settings(false, settings.width, settings.fps);
  } else {
    s.watching = true;
    s.tiles = tiles;
    // A phone joining a running tile stream cannot draw a delta: it gets nothing until the
    // keyframe its watch asks for.
    s.congested = tiles;
    if (tiles) {
      hub.stream_width.store(width, std::memory_order_relaxed);
      hub.stream_height.store(height, std::memory_order_relaxed);
    }
    hub.set_screen_watch(true, tiles, StreamSettings{settings.width, settings.fps});
  }
  log::event(log::Level::Info, kTarget, fmt::format("screen watch on ({}x{})", width, height),
             {{"device", s.device_name}, {"tiles", tiles ? "true" : "false"}});
  co_await say(s, reply::screen_granted(width, height));
}

asio::awaitable<void> screen_watch(Session& s, Msg::ScreenWatch w) {
  if (w.on) {
    co_await screen_watch_on(s, w);
    co_return;
  }
  // Turning off a watch that is not on sends nothing. Otherwise the hub gets the session's tile
  // mode and no stream settings.
  if (!s.watching) co_return;
  s.watching = false;
  s.state->screen->set_screen_watch(false, s.tiles, std::nullopt);
  log::event(log::Level::Info, kTarget, "screen watch off", {{"device", s.device_name}});
}

asio::awaitable<void> after_authentication(Session& s, Msg msg) {
  const RoadOf road = job_road(s, msg);
  std::optional<JobPermit> permit;
  // Only roads that take a slot ask the session's jobs for a permit. A refusal answers according
  // to the message kind and returns before any input or action.
  if (takes_slot(road.road)) {
    permit = s.jobs->try_take();
    if (!permit) {
      co_await refuse_busy(s, msg, road);
      co_return;
    }
  }
  auto& v = msg.value;
  if (auto* m = std::get_if<Msg::Click>(&v)) {
    co_await input(s, m->id, InputEvent::Click{m->btn});
  } else if (auto* m = std::get_if<Msg::Button>(&v)) {
    if (m->dir == ButtonDirection::Down) {
      // held_buttons keeps each held button once, so a repeated Down adds no duplicate. An Up
      // removes the button before its event is sent.
      if (std::find(s.held_buttons.begin(), s.held_buttons.end(), m->btn) == s.held_buttons.end())
        s.held_buttons.push_back(m->btn);
    } else {
      remove_held_button(s.held_buttons, m->btn);
    }
    co_await input(s, m->id, InputEvent::ButtonDir{m->btn, m->dir});
  } else if (auto* m = std::get_if<Msg::MoveAbs>(&v)) {
    co_await input(s, m->id, InputEvent::MoveAbs{m->x, m->y});
  } else if (auto* m = std::get_if<Msg::KeyText>(&v)) {
    co_await input(s, m->id, reply::text_event(std::move(m->text)));
  } else if (auto* m = std::get_if<Msg::KeyCombo>(&v)) {
    co_await input(s, m->id, reply::combo_event(std::move(m->mods), std::move(m->key)));
  } else if (auto* m = std::get_if<Msg::Media>(&v)) {
    co_await media(s, std::move(*m), std::move(permit));
  } else if (auto* m = std::get_if<Msg::Power>(&v)) {
    co_await power(s, std::move(*m), std::move(permit));
  } else if (auto* m = std::get_if<Msg::Ping>(&v)) {
    co_await say(s, reply::pong(m->id));
  } else if (auto* m = std::get_if<Msg::ScreenWatch>(&v)) {
    co_await screen_watch(s, *m);
  } else if (auto* m = std::get_if<Msg::ClipGet>(&v)) {
    // Clipboard jobs go through the session's clipboard lane in request order, and each holds its
    // permit until it ends.
    auto task = serve_clip_get(s.outgoing, m->id);
    co_await start_in_order(s, std::move(*permit), std::move(task));
  } else if (auto* m = std::get_if<Msg::ClipSet>(&v)) {
    auto task = serve_clip_set(s.outgoing, m->id, std::move(m->text));
    co_await start_in_order(s, std::move(*permit), std::move(task));
  } else if (auto* m = std::get_if<Msg::ClipSetImage>(&v)) {
    auto task = serve_clip_set_image(s.outgoing, m->id, std::move(m->png_base64));
    co_await start_in_order(s, std::move(*permit), std::move(task));
  } else if (auto* m = std::get_if<Msg::ClipWatch>(&v)) {
    s.clip_watch = m->on;
    log::event(log::Level::Info, kTarget, "clipboard subscription",
               {{"device", s.device_name}, {"watching", m->on ? "true" : "false"}});
    co_await say(s, reply::ack(m->id));
  } else if (auto* m = std::get_if<Msg::AppsList>(&v)) {
    auto task = run_apps_list(s.outgoing, m->id);
    co_await start_beside(std::move(*permit), std::move(task));
  } else if (auto* m = std::get_if<Msg::MacroRun>(&v)) {
    // run_macro receives the session's jobs itself and is started with start_task, not while
    // holding a permit.
    auto task = run_macro(std::move(m->name), std::move(m->steps), m->id, s.state->injector, s.outgoing,
                          s.state->dry_run, s.state->allow_shell, s.jobs);
    co_await start_task(std::move(task));
  }
  // hello and pair_request: already authenticated, nothing to do.
}

}  // namespace

asio::awaitable<bool> dispatch_message(Session& session, ClientMsg msg) {
  // False comes back only from the pre-authentication path. After authentication the loop always
  // goes on.
  if (!session.authenticated) co_return co_await before_authentication(session, std::move(msg));
  co_await after_authentication(session, std::move(msg));
  co_return true;
}

}  // namespace ks
