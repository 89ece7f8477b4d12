#include "macros/macro_runner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "actions/media_jobs.hpp"
#include "actions/open.hpp"
#include "logging/log.hpp"
#include "macros/shell_step.hpp"
#include "runtime/blocking_pool.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server::macros";

// Arguments of an awaited call are named first throughout: g++ 12 can destroy the
// temporaries of a co_await expression before the awaited coroutine is done with them.

template <class F>
boost::asio::awaitable<Status> blocking(JobSlots& jobs, const char* task, F job) {
  const JobPermit permit = co_await jobs.take();
  std::string name = task;
  auto outcome = co_await run_blocking(std::move(name), std::move(job));
  if (auto* failure = std::get_if<JobFailure>(&outcome)) co_return Error("task panicked: " + failure->description);
  co_return std::get<0>(std::move(outcome));
}

boost::asio::awaitable<Status> url_test(const std::string& url) {
  if (url.find("://") == std::string::npos) co_return Error("not a URL: " + url);
  co_return Status{};
}

Status shell_gate(bool allow_shell) {
  if (!allow_shell) return Error("shell steps are disabled on this server (start it with --allow-shell)");
  return {};
}

Status suppressed(const char* kind, std::string_view field, std::string value) {
  log::event(log::Level::Info, kTarget, fmt::format("dry-run: macro {} step suppressed", kind), {{field, std::move(value)}});
  return {};
}

struct StepRunner {
  const InjectorSender& injector;
  bool dry_run;
  bool allow_shell;
  JobSlots& jobs;

  boost::asio::awaitable<Status> operator()(const MacroStep::Shortcut& s) const {
    InputEvent event = InputEvent::Combo{s.mods, s.key};
    co_return co_await inject_and_wait(injector, std::move(event));
  }
  boost::asio::awaitable<Status> operator()(const MacroStep::Text& s) const {
    InputEvent event = InputEvent::Text{s.text};
    co_return co_await inject_and_wait(injector, std::move(event));
  }
  boost::asio::awaitable<Status> operator()(const MacroStep::Delay& s) const {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(std::min(s.ms, kMaxDelayMs)));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Status{};
  }
  boost::asio::awaitable<Status> operator()(const MacroStep::Url& s) const {
    if (auto t = co_await url_test(s.url); !t) co_return t;
    if (dry_run) co_return suppressed("url", "url", s.url);
    auto job = [url = s.url] { return open_url_job(url); };
    co_return co_await blocking(jobs, "open_url_job", std::move(job));
  }
  boost::asio::awaitable<Status> operator()(const MacroStep::App& s) const {
    if (dry_run) co_return suppressed("app", "app", s.app);
    auto job = [app = s.app] { return launch_app_job(app); };
    co_return co_await blocking(jobs, "launch_app_job", std::move(job));
  }
  boost::asio::awaitable<Status> operator()(const MacroStep::Media& s) const {
    if (dry_run) co_return suppressed("media", "act", s.act);
    auto job = [act = s.act, value = s.value] { return macro_media_job(act, value); };
    co_return co_await blocking(jobs, "macro_media_job", std::move(job));
  }
  boost::asio::awaitable<Status> operator()(const MacroStep::Shell& s) const {
    if (auto g = shell_gate(allow_shell); !g) co_return g;
    if (dry_run) co_return suppressed("shell", "cmd", s.cmd);
    auto job = [cmd = s.cmd] { return shell_step_job(cmd); };
    co_return co_await blocking(jobs, "shell_step_job", std::move(job));
  }
};

}  // namespace

boost::asio::awaitable<Status> inject_and_wait(const InjectorSender& injector, InputEvent event,
                                               std::chrono::milliseconds wait) {
  auto [tx, rx] = make_reply_channel();
  InjectorRequest request{std::move(tx), std::move(event)};
  if (!co_await injector.async_send(std::move(request))) {
    co_return Error("injector unavailable");
  }
  ReplyOutcome outcome = co_await rx.async_wait_for(wait);
  switch (outcome.kind) {
    case ReplyOutcome::Kind::Answered: co_return std::move(outcome.result);
    case ReplyOutcome::Kind::Dropped: co_return Error("injector dropped the request");
    case ReplyOutcome::Kind::TimedOut: break;
  }
  co_return Error("injector timed out");
}

boost::asio::awaitable<void> run_macro(std::string name, std::vector<MacroStep> steps, std::uint64_t id,
                                       InjectorSender injector, OutgoingSender out, bool dry_run, bool allow_shell,
                                       std::shared_ptr<JobSlots> jobs) {
  const std::uint64_t total = steps.size();
  log::event(log::Level::Info, kTarget, "running macro", {{"macro_name", name}, {"steps", std::to_string(total)}});
  const StepRunner runner{injector, dry_run, allow_shell, *jobs};
  for (std::uint64_t i = 0; i < total; ++i) {
    ServerMsg running = ServerMsg::MacroProgress{id, i, total, "running"};
    co_await queue_message(out, std::move(running));
    Status result = co_await std::visit(runner, steps[i].value);
    if (result) {
      ServerMsg done = ServerMsg::MacroProgress{id, i, total, "done"};
      co_await queue_message(out, std::move(done));
      continue;
    }
    const std::string kind(macro_step_kind(steps[i]));
    const std::string chain = result.error().full();
    log::event(log::Level::Warn, kTarget, "macro step failed: " + chain,
               {{"macro_name", name}, {"step", std::to_string(i)}, {"kind", kind}});
    ServerMsg failed = ServerMsg::MacroProgress{id, i, total, "failed"};
    co_await queue_message(out, std::move(failed));
    ServerMsg nack = ServerMsg::Nack{id, "macro_step_" + kind, fmt::format("step {} ({}): {}", i + 1, kind, chain)};
    co_await queue_message(out, std::move(nack));
    co_return;
  }
  ServerMsg ack = ServerMsg::Ack{id};
  co_await queue_message(out, std::move(ack));
}

}  // namespace ks
