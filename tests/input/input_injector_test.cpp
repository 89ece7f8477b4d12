/*
 * Tests the injector loop, which takes requests from the injector queue, hands each event to a
 * backend, logs it and answers the request's reply channel when there is one. serve() fills a
 * queue, closes it by dropping the only sender, and runs serve_injector_queue on the calling
 * thread until the queue is drained, capturing what is logged. The tests cover the debug form of
 * events, which hides typed text, the log levels and pointer counters, how errors reach replies,
 * the dry-run counting backend, and the fallback chosen by open_input_backend.
 */
#include "input/injector.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/counting_backend.hpp"
#include "input/status_texts.hpp"
#include "input_log_capture.hpp"
#include "linux/backend_choice.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ks::testing::LogCapture;

// Sets the debug filter before any test runs, since init_test_logging must come before the first
// log line of the process.
class InjectorEnv : public ::testing::Environment {
 public:
  void SetUp() override { ks::testing::init_test_logging("debug"); }
};
// The returned pointer is kept only so that registration runs during static initialisation; gtest
// takes ownership of the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new InjectorEnv);

// Records the debug form of what it applies; fails Combo events.
class RecordingBackend final : public InputBackend {
 public:
  // Records every event before deciding the result, so failed events are counted in applied too;
  // only Combo fails, with a two-level error whose outer message is the key-code text.
  Status apply(const InputEvent& e) override {
    applied.push_back(debug_form(e));
    if (std::holds_alternative<InputEvent::Combo>(e.value)) return Error("key table").context("no Linux key code for f13");
    return {};
  }
  std::optional<std::string> shutdown() override { return std::nullopt; }
  std::vector<std::string> applied;
};

// A request without a reply channel: the injector only applies it and logs it.
InjectorRequest req(InputEvent e) { return {std::nullopt, std::move(e)}; }

// Queues everything, closes the queue and serves it on this thread.
std::vector<std::string> serve(std::vector<InjectorRequest> requests, InputBackend& backend) {
  // Capacity is at least the number of requests, so every try_send below fits; the extra slot
  // keeps the capacity above zero for an empty list.
  auto [tx, rx] = make_injector_queue(requests.size() + 1);
  for (auto& r : requests) EXPECT_EQ(tx.try_send(std::move(r)), TrySend::Sent);
  { InjectorSender gone = std::move(tx); }
  // Capture starts after queuing, so only lines logged while the queue is served are collected.
  LogCapture capture;
  // Returns once the queue is drained and closed, which happens because the only sender was
  // dropped above.
  serve_injector_queue(rx, backend);
  return capture.lines();
}

std::vector<std::string> grep(const std::vector<std::string>& lines, const std::string& what) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(what) != std::string::npos; });
  return out;
}

// Text is shown only as a character count, never its content. A Combo key is printed as a quoted
// string with escapes.
TEST(InputDebugForm, ShowsEveryVariantButNeverTypedText) {
  EXPECT_EQ(debug_form(InputEvent::MoveRel{4, -2}), "MoveRel { dx: 4, dy: -2 }");
  EXPECT_EQ(debug_form(InputEvent::MoveAbs{10, 2.5}), "MoveAbs { x: 10.0, y: 2.5 }");
  EXPECT_EQ(debug_form(InputEvent::Scroll{0, -5}), "Scroll { dx: 0, dy: -5 }");
  EXPECT_EQ(debug_form(InputEvent::Click{MouseButton::R}), "Click { btn: R }");
  EXPECT_EQ(debug_form(InputEvent::ButtonDir{MouseButton::L, ButtonDirection::Down}),
            "ButtonDir { btn: L, dir: Down }");
  EXPECT_EQ(debug_form(InputEvent::Text{"secret pass!"}), "Text { chars: 12 }");
  // Counted by code point, not by byte: six bytes containing one two-byte sequence give 5.
  EXPECT_EQ(debug_form(InputEvent::Text{"h\xc3\xa9llo"}), "Text { chars: 5 }");
  EXPECT_EQ(debug_form(InputEvent::Combo{{"ctrl", "shift"}, "t"}), R"(Combo { mods: ["ctrl", "shift"], key: "t" })");
  // Quotes, backslashes and newlines in the key are escaped, so a key cannot split or break the
  // log line.
  EXPECT_EQ(debug_form(InputEvent::Combo{{}, "a\"b\\\n"}), R"(Combo { mods: [], key: "a\"b\\\n" })");
}

// The 2001 pointer events are split evenly between MoveRel, MoveAbs and Scroll. The INFO counter
// line comes at the 1000th and the 2000th, and every pointer event is still logged at DEBUG.
TEST(InputInjector, PointerCounterLogsFirstEventOnceAndEveryThousandth) {
  std::vector<InjectorRequest> requests;
  for (int i = 0; i < 2001; ++i) {
    if (i % 3 == 0) requests.push_back(req(InputEvent::MoveRel{1, 1}));
    else if (i % 3 == 1) requests.push_back(req(InputEvent::MoveAbs{1, 1}));
    else requests.push_back(req(InputEvent::Scroll{0, 1}));
    // The click comes after the 501st pointer event and does not advance the pointer counter, so
    // the counter lines still fall on pointer events 1000 and 2000.
    if (i == 500) requests.push_back(req(InputEvent::Click{MouseButton::L}));  // not a pointer event
  }
  RecordingBackend backend;
  auto lines = serve(std::move(requests), backend);
  EXPECT_THAT(grep(lines, "first input"),
              ElementsAre(" INFO kestrown_server::input: first input from a phone received, handing it to the backend"));
  EXPECT_THAT(grep(lines, "still receiving"),
              ElementsAre(" INFO kestrown_server::input: still receiving pointer events pointer_events=1000",
                          " INFO kestrown_server::input: still receiving pointer events pointer_events=2000"));
  // Every pointer event gets a DEBUG inject line, 2001 in all, while the click is the only inject
  // line at INFO.
  EXPECT_EQ(grep(lines, "DEBUG kestrown_server::input: inject cmd=").size(), 2001u);
  EXPECT_THAT(grep(lines, " INFO kestrown_server::input: inject"),
              ElementsAre(" INFO kestrown_server::input: inject cmd=Click { btn: L }"));
  // 2001 pointer events plus the one click reach the backend.
  EXPECT_EQ(backend.applied.size(), 2002u);
}

// The first input is named for what every first input is, whichever kind comes first; once.
TEST(InputInjector, FirstInputOfAnyKindIsLoggedOnce) {
  // Each kind is tried as the first event in turn. The first-input line has the same text for all
  // of them, appears once, and no kind-specific wording such as a pointer message is logged.
  const std::vector<InputEvent> firsts = {InputEvent::Text{"hi"}, InputEvent::Click{MouseButton::L},
                                          InputEvent::MoveRel{1, 1}, InputEvent::Combo{{"ctrl"}, "c"}};
  for (const auto& first : firsts) {
    std::vector<InjectorRequest> requests;
    requests.push_back(req(first));
    requests.push_back(req(InputEvent::MoveRel{2, 2}));
    requests.push_back(req(InputEvent::Text{"more"}));
    RecordingBackend backend;
    auto lines = serve(std::move(requests), backend);
    EXPECT_THAT(grep(lines, "first input"),
                ElementsAre(" INFO kestrown_server::input: first input from a phone received, handing it to the backend"))
        << debug_form(first);
    EXPECT_TRUE(grep(lines, "moving the pointer").empty());
  }
}

// A failure is logged at WARN with the outermost message and the event, while the reply gets the
// whole chain; a failure does not stop the loop, and typed text stays hidden.
TEST(InputInjector, FailureLogsOutermostMessageAndReachesTheReply) {
  auto [reply_tx, reply_rx] = make_reply_channel();
  std::vector<InjectorRequest> requests;
  requests.push_back(req(InputEvent::Combo{{"ctrl"}, "f13"}));  // no reply: only the WARN line
  // Only this request carries a reply channel, so it is the only one answered with the error.
  requests.push_back({std::move(reply_tx), InputEvent::Combo{{}, "f13"}});
  requests.push_back(req(InputEvent::Text{"typed secret"}));
  RecordingBackend backend;
  auto lines = serve(std::move(requests), backend);
  EXPECT_THAT(grep(lines, "WARN"),
              ElementsAre(R"( WARN kestrown_server::input: injection failed: no Linux key code for f13 cmd=Combo { mods: ["ctrl"], key: "f13" })",
                          R"( WARN kestrown_server::input: injection failed: no Linux key code for f13 cmd=Combo { mods: [], key: "f13" })"));
  EXPECT_THAT(grep(lines, "Text"), ElementsAre(" INFO kestrown_server::input: inject cmd=Text { chars: 12 }"));
  // The typed words never reach the log, only their count of 12 characters.
  EXPECT_TRUE(grep(lines, "secret").empty());
  // wait_for(0s) does not wait: serve has already returned, so the answer must already be there.
  auto out = reply_rx.wait_for(0s);
  ASSERT_EQ(out.kind, ReplyOutcome::Kind::Answered);
  // full() puts the outer context first, so the key-code text comes before the inner message.
  EXPECT_EQ(out.result.error().full(), "no Linux key code for f13: key table");
  EXPECT_EQ(backend.applied.size(), 3u);  // the next request is served normally
}

// Answering a reply whose receiver was destroyed must not warn or fail; the event is still applied
// and the next request is served.
TEST(InputInjector, ReplyWhoseWaiterLeftIsDroppedQuietly) {
  auto [reply_tx, reply_rx] = make_reply_channel();
  { ReplyReceiver gone = std::move(reply_rx); }
  std::vector<InjectorRequest> requests;
  requests.push_back({std::move(reply_tx), InputEvent::Click{MouseButton::M}});
  requests.push_back(req(InputEvent::Click{MouseButton::R}));
  RecordingBackend backend;
  auto lines = serve(std::move(requests), backend);
  EXPECT_THAT(backend.applied, ElementsAre("Click { btn: M }", "Click { btn: R }"));
  EXPECT_TRUE(grep(lines, "WARN").empty());
}

// CountingBackend logs its counters after every 100 events and a total at shutdown. The first line
// comes after 60 moves, 30 scrolls and 10 button events, with keys still 0. The second line comes
// after 200 events. By then the Text has counted as one key and the 99 MoveAbs as moves, giving
// 60+99=159.
TEST(InputCounting, LogsCountersEveryHundredEventsAndSummarisesAtShutdown) {
  std::vector<InjectorRequest> requests;
  for (int i = 0; i < 60; ++i) requests.push_back(req(InputEvent::MoveRel{1, 0}));
  for (int i = 0; i < 30; ++i) requests.push_back(req(InputEvent::Scroll{0, 1}));
  for (int i = 0; i < 10; ++i) requests.push_back(req(InputEvent::ButtonDir{MouseButton::L, ButtonDirection::Up}));
  requests.push_back(req(InputEvent::Text{std::string(50, 'x')}));  // one key, whatever its length
  for (int i = 0; i < 99; ++i) requests.push_back(req(InputEvent::MoveAbs{0, 0}));
  CountingBackend backend;
  auto lines = serve(std::move(requests), backend);
  EXPECT_THAT(grep(lines, "dry-run"),
              ElementsAre(" INFO kestrown_server::input: dry-run counters=moves=60 scrolls=30 clicks=10 keys=0",
                          " INFO kestrown_server::input: dry-run counters=moves=159 scrolls=30 clicks=10 keys=1"));
  EXPECT_THAT(grep(lines, "shutting down"),
              ElementsAre(" INFO kestrown_server::input: injector shutting down; moves=159 scrolls=30 clicks=10 keys=1"));
}

// The process-wide texts are written once per test program run, so the two
// openings are checked in one test, in the order a user could meet them.
TEST(InputOpenBackend, DryRunRecordsItsDescriptionWithoutNoticeThenFallbackRecordsBoth) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  {
    LogCapture capture;
    // With dry_run set, the counting backend is chosen directly, with no error logged and no
    // notice for the user.
    auto backend = open_input_backend(true);
    EXPECT_NE(dynamic_cast<CountingBackend*>(backend.get()), nullptr);
    EXPECT_THAT(capture.lines(),
                ElementsAre(" INFO kestrown_server::input: input: nothing, dry-run counts events instead of injecting them"));
    EXPECT_EQ(input_backend_description(), "nothing, dry-run counts events instead of injecting them");
    EXPECT_EQ(input_notice(), std::nullopt);
  }
  // The fallback can only be seen where /dev/uinput is not writable; elsewhere the test ends after
  // the dry-run half.
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine can create uinput devices";
  {
    LogCapture capture;
    // With DISPLAY and WAYLAND_DISPLAY unset and no uinput access, no real backend opens, so the
    // counting backend is returned even without dry_run.
    auto backend = open_input_backend(false);
    ASSERT_NE(dynamic_cast<CountingBackend*>(backend.get()), nullptr);
    const std::string chain =
        "no graphical session and no /dev/uinput access. Run `kestrown-server --grant-uinput` once for headless use";
    auto lines = capture.lines();
    EXPECT_THAT(lines, ::testing::Contains(fmt::format(
                           "ERROR kestrown_server::input: input backend unavailable ({}); falling back to dry-run", chain)));
    // The error line comes first, and the description of the fallback is the last line logged.
    EXPECT_EQ(lines.back(), " INFO kestrown_server::input: input: nothing, the cursor will not move");
    // The same chain text becomes the notice, while the description now says that the cursor will
    // not move.
    EXPECT_EQ(input_notice(), chain);
    EXPECT_EQ(input_backend_description(), "nothing, the cursor will not move");
  }
}

TEST(InputInjector, SpawnedThreadIsNamedAndServesFromAnyThread) {
  // Never dropped, as in the server: the thread's shutdown line can then land
  // neither in another test's capture nor in a logger torn down at exit.
  static const InjectorSender& tx = *new InjectorSender(spawn_injector([] { return open_input_backend(true); }));
  auto [reply_tx, reply_rx] = make_reply_channel();
  // The send is made from a thread other than the one that spawned the injector, using a copy of
  // the sender.
  std::thread producer([&, tx = tx, r = std::move(reply_tx)]() mutable {
    EXPECT_TRUE(tx.send({std::move(r), InputEvent::Text{"Hi!"}}));
  });
  producer.join();
  // Allows up to 5 s for the injector thread to apply the Text through the counting backend and
  // answer.
  auto out = reply_rx.wait_for(5s);
  EXPECT_EQ(out.kind, ReplyOutcome::Kind::Answered);
  EXPECT_TRUE(out.result.ok());
  bool named = false;
  // Each thread of the process has a directory under /proc/self/task whose comm file holds its
  // name; one of them must be input-injector.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named |= name == "input-injector";
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace ks
