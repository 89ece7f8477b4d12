// The macro runner with a real injector queue answered by a thread of the test, and a
// real outgoing queue whose messages are read back after the run.
#include "macros/macro_runner.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../support/scratch.hpp"

namespace ks {
namespace {

using Msg = ServerMsg;
using P = ServerMsg::MacroProgress;

// Answers every request: a Text "fail" fails with "backend broke", anything else succeeds.
struct FakeInjector {
  // The queue holds 16 requests. The thread records each event in its debug form and replies
  // whenever the request carries a reply channel. It stops once receive comes back empty, which
  // happens after the sender is gone.
  FakeInjector() {
    auto [tx, rx] = make_injector_queue(16);
    sender.emplace(std::move(tx));
    thread = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto req = rx.receive()) {
        events.push_back(debug_form(req->event));
        Status result;
        // Only a Text step whose text is exactly "fail" fails. Its context comes first in the full
        // message, so the runner reports "backend broke: sending the key".
        if (auto* t = std::get_if<InputEvent::Text>(&req->event.value); t && t->text == "fail") {
          result = Error("sending the key").context("backend broke");
        }
        if (req->reply) std::move(*req->reply).send(std::move(result));
      }
    });
  }
  // Resetting the sender closes the queue, which ends the thread's receive loop. Joining before
  // the reset would wait forever.
  ~FakeInjector() {
    sender.reset();
    thread.join();
  }
  // Kept optional so that the destructor and the tests can drop the sender before joining.
  std::optional<InjectorSender> sender;
  // Written only by the injector thread, so read it only after that thread has been joined.
  std::vector<std::string> events;
  std::thread thread;
};

// Runs one macro to completion with id 7, which every expected message carries. It then takes
// every message left in the outgoing queue, each of which must be a Json item.
std::vector<Msg> run(std::vector<MacroStep> steps, const InjectorSender& injector, bool dry_run, bool allow_shell) {
  auto [out, in] = make_queue<Outgoing>(kConnectionQueueSlots);
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_macro("m", std::move(steps), 7, injector, out, dry_run, allow_shell, JobSlots::make(8)),
                                    boost::asio::use_future);
  io.run();
  done.get();
  std::vector<Msg> got;
  while (auto item = in.try_receive()) got.push_back(std::get<Outgoing::Json>(item->value).msg);
  return got;
}

// Builds the expected messages when step i of total fails. Each earlier step gets running then
// done, step i gets running then failed, and a Nack coded macro_step_ plus kind ends the list. For
// example, i=1 and total=3 give 2+2+1 messages.
std::vector<Msg> failed_at(std::uint64_t i, std::uint64_t total, std::string kind, std::string msg) {
  std::vector<Msg> v;
  for (std::uint64_t k = 0; k < i; ++k) {
    v.push_back(P{7, k, total, "running"});
    v.push_back(P{7, k, total, "done"});
  }
  v.push_back(P{7, i, total, "running"});
  v.push_back(P{7, i, total, "failed"});
  v.push_back(ServerMsg::Nack{7, "macro_step_" + kind, std::move(msg)});
  return v;
}

// Each step gives running then done, and an Ack ends the list. With a total of 0 only the Ack is
// left, as the empty-macro case expects.
std::vector<Msg> all_done(std::uint64_t total) {
  std::vector<Msg> v;
  for (std::uint64_t k = 0; k < total; ++k) {
    v.push_back(P{7, k, total, "running"});
    v.push_back(P{7, k, total, "done"});
  }
  v.push_back(ServerMsg::Ack{7});
  return v;
}

TEST(MacroRunner, StepOutcomesTable) {
  struct Case {
    const char* name;
    std::vector<MacroStep> steps;
    bool dry_run, allow_shell;
    std::vector<Msg> expected;
  };
  const std::string long_err(300, 'e');
  // Progress indices count from 0, while the error text counts steps from 1: failed_at(1, 3, …)
  // names "step 2".
  const Case cases[] = {
      {"empty macro", {}, false, false, {ServerMsg::Ack{7}}},
      {"two delays", {MacroStep::Delay{0}, MacroStep::Delay{1}}, false, false, all_done(2)},
      {"url without a scheme stops the run, also in dry-run",
       {MacroStep::Delay{0}, MacroStep::Url{"example.com"}, MacroStep::App{"never"}}, true, false,
       failed_at(1, 3, "url", "step 2 (url): not a URL: example.com")},
      {"any text with :// passes the url test", {MacroStep::Url{"x-other://y"}}, true, false, all_done(1)},
      {"dry-run app and media are only logged", {MacroStep::App{"firefox"}, MacroStep::Media{"next", {}}}, true,
       false, all_done(2)},
      {"shell gate also in dry-run", {MacroStep::Shell{"true"}}, true, false,
       failed_at(0, 1, "shell", "step 1 (shell): shell steps are disabled on this server (start it with --allow-shell)")},
      {"allowed shell in dry-run is only logged", {MacroStep::Shell{"exit 1"}}, true, true, all_done(1)},
      {"shell success", {MacroStep::Shell{"echo fine; echo noise >&2"}}, false, true, all_done(1)},
      {"shell exit code and trimmed stderr", {MacroStep::Shell{"printf '  oops\\n\\n' >&2; exit 3"}}, false, true,
       failed_at(0, 1, "shell", "step 1 (shell): exit 3: oops")},
      {"shell stderr cut to 200 characters", {MacroStep::Shell{"printf '%s' " + long_err + " >&2; exit 1"}}, false,
       true, failed_at(0, 1, "shell", "step 1 (shell): exit 1: " + std::string(200, 'e'))},
      {"shell killed by a signal", {MacroStep::Shell{"kill -9 $$"}}, false, true,
       failed_at(0, 1, "shell", "step 1 (shell): exit -1: ")},
      {"keyboard steps reach the injector in dry-run", {MacroStep::Shortcut{{"ctrl"}, "c"}, MacroStep::Text{"Hi"}},
       true, false, all_done(2)},
      {"the injector's error chain", {MacroStep::Text{"ok"}, MacroStep::Text{"fail"}, MacroStep::Text{"never"}},
       false, false, failed_at(1, 3, "text", "step 2 (text): backend broke: sending the key")},
  };
  // Each case gets a fresh injector, so it starts with its own queue and an empty event log.
  for (const auto& c : cases) {
    FakeInjector inj;
    EXPECT_EQ(run(c.steps, *inj.sender, c.dry_run, c.allow_shell), c.expected) << c.name;
  }
}

TEST(MacroRunner, KeyboardStepsGoToTheInjectorInOrderAndTheThirdNeverRuns) {
  FakeInjector inj;
  run({MacroStep::Shortcut{{"ctrl", "shift"}, "t"}, MacroStep::Text{"fail"}, MacroStep::Text{"never"}}, *inj.sender,
      false, false);
  inj.sender.reset();
  inj.thread.join();
  // A joinable no-op thread, so that the destructor's join still has a thread to join.
  inj.thread = std::thread([] {});
  // Text is recorded only by its character count, and "fail" has 4 characters. "never" is absent
  // because the run stopped at the failed step.
  EXPECT_EQ(inj.events, (std::vector<std::string>{R"(Combo { mods: ["ctrl", "shift"], key: "t" })",
                                                  "Text { chars: 4 }"}));
}

TEST(MacroRunner, ShellStepRunsInTheHomeFolder) {
  test_support::ScratchDir home;
  test_support::ScopedEnv home_var("HOME", home.path().string());
  FakeInjector inj;
  // The command writes to the relative name "where", so the file lands in the scratch HOME only if
  // the shell ran there.
  auto got = run({MacroStep::Shell{"pwd > where"}}, *inj.sender, false, true);
  EXPECT_EQ(got, all_done(1));
  EXPECT_EQ(home.read("where"), home.path().string() + "\n");
}

TEST(InjectAndWait, ClosedDroppedAndSilentInjectors) {
  boost::asio::io_context io;
  // Restarting is needed because run leaves the io_context stopped once the previous wait has
  // finished.
  auto wait = [&](const InjectorSender& s, std::chrono::milliseconds limit) {
    auto f = boost::asio::co_spawn(io, inject_and_wait(s, InputEvent::MoveRel{1, 1}, limit), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  {
    auto [tx, rx] = make_injector_queue(4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(wait(tx, std::chrono::milliseconds(100)).error().full(), "injector unavailable");
  }
  {
    auto [tx, rx] = make_injector_queue(4);
    // The request is taken and then dropped, so its reply channel goes away unanswered.
    std::thread t([rx = std::move(rx)]() mutable { auto req = rx.receive(); /* dropped unanswered */ });
    EXPECT_EQ(wait(tx, std::chrono::seconds(5)).error().full(), "injector dropped the request");
    t.join();
  }
  {
    // With nothing receiving, the request sits in the queue and only the 50 ms limit ends the
    // wait.
    auto [tx, rx] = make_injector_queue(4);  // nobody receives
    EXPECT_EQ(wait(tx, std::chrono::milliseconds(50)).error().full(), "injector timed out");
  }
}

}  // namespace
}  // namespace ks
