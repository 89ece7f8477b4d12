/*
 * Decides, per message kind, how a request's work runs and whether it needs a job slot, then
 * starts that work while it holds its permit. job_road visits the message with Roads and returns a
 * road plus the id to nack. refuse_busy answers a refused slot. start_beside and start_in_order
 * wrap the task in holding, so the permit lives until the task ends; start_in_order goes through
 * the session's clipboard lane.
 */
#include "dispatch/session_jobs.hpp"

#include "dispatch/action_tasks.hpp"
#include "dispatch/dispatch_replies.hpp"
#include "runtime/task_lane.hpp"
#include "screen/x11_capture.hpp"
#include "server/session.hpp"
#include "state/state.hpp"

namespace ks {
namespace asio = boost::asio;

namespace {

using Msg = ClientMsg;

struct Roads {
  const Session& s;
  bool dry_run() const { return s.state->dry_run; }

  RoadOf operator()(const Msg::Hello&) const { return {}; }
  RoadOf operator()(const Msg::PairRequest&) const { return {}; }
  RoadOf operator()(const Msg::ScreenWatch& w) const {
    // Off, a refusal on Wayland and a tile watch asked again answer without the size job.
    if (!w.on || !screen_view_supported() || (s.watching && s.tiles)) return {};
    return {JobRoad::Awaited, std::nullopt};
  }
  RoadOf operator()(const Msg::Click&) const { return {}; }
  RoadOf operator()(const Msg::Button&) const { return {}; }
  RoadOf operator()(const Msg::MoveAbs&) const { return {}; }
  RoadOf operator()(const Msg::KeyText&) const { return {}; }
  RoadOf operator()(const Msg::KeyCombo&) const { return {}; }
  // Dry-run media and power get no road, because dispatch answers them itself without a job.
  RoadOf operator()(const Msg::Media& m) const { return dry_run() ? RoadOf{} : RoadOf{JobRoad::Beside, m.id}; }
  RoadOf operator()(const Msg::Power& p) const { return dry_run() ? RoadOf{} : RoadOf{JobRoad::Beside, p.id}; }
  RoadOf operator()(const Msg::Ping&) const { return {}; }
  RoadOf operator()(const Msg::ClipGet& c) const { return {JobRoad::InOrder, c.id}; }
  RoadOf operator()(const Msg::ClipSet& c) const { return {JobRoad::InOrder, c.id}; }
  RoadOf operator()(const Msg::ClipSetImage& c) const { return {JobRoad::InOrder, c.id}; }
  RoadOf operator()(const Msg::ClipWatch&) const { return {}; }
  RoadOf operator()(const Msg::AppsList& a) const { return {JobRoad::Beside, a.id}; }
  RoadOf operator()(const Msg::MacroRun&) const { return {JobRoad::Steps, std::nullopt}; }
};

// The permit is a by-value coroutine parameter, so it lives in the coroutine frame and is released
// only after the task has finished.
asio::awaitable<void> holding(JobPermit permit, asio::awaitable<void> task) {
  (void)permit;
  co_await std::move(task);
}

}  // namespace

RoadOf job_road(const Session& s, const ClientMsg& msg) { return std::visit(Roads{s}, msg.value); }

asio::awaitable<void> refuse_busy(Session& s, const ClientMsg& msg, const RoadOf& road) {
  const std::string why(kJobsBusy);
  // A screen watch has no id, so its refusal is a screen status. Other kinds are nacked with their
  // id, and a road without an id gets no reply.
  if (std::holds_alternative<Msg::ScreenWatch>(msg.value)) {
    co_await queue_message(s.outgoing, reply::screen_refused(why));
  } else if (road.id) {
    co_await queue_message(s.outgoing, reply::nack(*road.id, "busy", why));
  }
}

asio::awaitable<void> start_beside(JobPermit permit, asio::awaitable<void> task) {
  co_await start_task(holding(std::move(permit), std::move(task)));
}

asio::awaitable<void> start_in_order(Session& s, JobPermit permit, asio::awaitable<void> task) {
  co_await s.clipboard_lane->push(holding(std::move(permit), std::move(task)));
}

}  // namespace ks
