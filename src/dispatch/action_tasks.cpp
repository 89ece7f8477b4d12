#include "dispatch/action_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "actions/media_jobs.hpp"
#include "actions/power.hpp"
#include "dispatch/dispatch_replies.hpp"
#include "linux/media.hpp"
#include "runtime/blocking_pool.hpp"

namespace ks {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> say(const OutgoingSender& out, ServerMsg msg) { co_await queue_message(out, std::move(msg)); }

// Tells the phone how a job that only succeeds or fails ended; nothing without an id.
asio::awaitable<void> report(const OutgoingSender& out, std::optional<std::uint64_t> id, const char* code,
                             const JobOutcome<Status>& outcome) {
  if (!id) co_return;
  if (const auto* failed = std::get_if<JobFailure>(&outcome)) {
    co_await say(out, reply::nack(*id, "panic", failed->description));
  } else if (const auto& status = std::get<Status>(outcome); !status) {
    co_await say(out, reply::nack(*id, code, status.error().full()));
  } else {
    co_await say(out, reply::ack(*id));
  }
}

}  // namespace

Error injector_unavailable(InjectorRequest request) {
  (void)request;  // dropped here: nobody will apply it
  return Error("injector unavailable");
}

asio::awaitable<void> send_input(const InjectorSender& injector, const OutgoingSender& out,
                                 std::optional<std::uint64_t> id, InputEvent event) {
  if (!id) {
    InjectorRequest request{std::nullopt, std::move(event)};
    co_await injector.async_send(std::move(request));
    co_return;
  }
  auto [reply_tx, reply_rx] = make_reply_channel();
  InjectorRequest request{std::move(reply_tx), std::move(event)};
  if (!co_await injector.async_send(std::move(request))) {
    co_await say(out, reply::nack(*id, "injector", "injector unavailable"));
    co_return;
  }
  co_await start_task(await_input_reply(std::move(reply_rx), *id, out));
}

asio::awaitable<void> await_input_reply(ReplyReceiver reply, std::uint64_t id, OutgoingSender out) {
  ReplyOutcome outcome = co_await reply.async_wait_for(kInputReplyWait);
  switch (outcome.kind) {
    case ReplyOutcome::Kind::Answered:
      if (outcome.result) co_await say(out, reply::ack(id));
      else co_await say(out, reply::nack(id, "inject", outcome.result.error().full()));
      break;
    case ReplyOutcome::Kind::Dropped:
    case ReplyOutcome::Kind::TimedOut:
      co_await say(out, reply::nack(id, "timeout", "no result from injector"));
      break;
  }
}

asio::awaitable<void> run_media_action(OutgoingSender out, std::optional<std::uint64_t> id, std::string act) {
  auto job = [act] { return send_media_command(act); };  // named: see dispatch_replies.hpp
  auto outcome = co_await run_blocking("run_media_action", std::move(job));
  co_await report(out, id, "action", outcome);
}

asio::awaitable<void> run_power_action(OutgoingSender out, std::optional<std::uint64_t> id, std::string act) {
  auto job = [act] { return power_action_job(act); };
  auto outcome = co_await run_blocking("run_power_action", std::move(job));
  co_await report(out, id, "action", outcome);
}

asio::awaitable<void> run_mute_toggle(OutgoingSender out, std::optional<std::uint64_t> id) {
  auto outcome = co_await run_blocking("run_mute_toggle", [] { return toggle_mute(); });
  co_await report(out, id, "action", outcome);
}

asio::awaitable<void> run_volume_action(OutgoingSender out, std::optional<std::uint64_t> id, std::string act,
                                        std::optional<std::int64_t> value) {
  auto job = [act, value] { return volume_action_job(act, value); };
  auto outcome = co_await run_blocking("run_volume_action", std::move(job));
  if (const auto* failed = std::get_if<JobFailure>(&outcome)) {
    if (id) co_await say(out, reply::nack(*id, "panic", failed->description));
    co_return;
  }
  auto& level = std::get<Result<std::int64_t>>(outcome);
  if (!level) {
    if (id) co_await say(out, reply::nack(*id, "action", level.error().full()));
    co_return;
  }
  if (id) co_await say(out, reply::ack(*id));
  co_await say(out, reply::volume(*level));
}

Result<std::vector<AppEntry>> list_applications() { return std::vector<AppEntry>{}; }

asio::awaitable<void> run_apps_list(OutgoingSender out, std::uint64_t id) {
  auto outcome = co_await run_blocking("run_apps_list", [] { return list_applications(); });
  if (const auto* failed = std::get_if<JobFailure>(&outcome)) {
    co_await say(out, reply::nack(id, "panic", failed->description));
    co_return;
  }
  auto& apps = std::get<Result<std::vector<AppEntry>>>(outcome);
  if (!apps) {
    co_await say(out, reply::nack(id, "apps", apps.error().full()));
    co_return;
  }
  co_await say(out, reply::apps(std::move(*apps)));
  co_await say(out, reply::ack(id));
}

asio::awaitable<void> start_task(asio::awaitable<void> task) {
  auto ex = co_await asio::this_coro::executor;
  // An exception inside a task ends that task only.
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

}  // namespace ks
