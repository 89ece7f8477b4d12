/*
 * Drives dispatch_message through the DispatchRig fixture. rig.dispatch runs one JSON message and
 * returns whether the session goes on; it returns false after a PIN lock-out or a pairing that
 * could not be saved. sent() returns only the replies since its last call, so each expectation
 * sees one step. The tests cover the pairing gate and its per-address cool-down, input replies and
 * held buttons, dry-run media and power, the per-session job slots with the blocking thread pool,
 * and screen watching.
 */
#include "dispatch/dispatch.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "desk_session_fixture.hpp"
#include "runtime/blocking_pool.hpp"

namespace ks {
namespace {

using testing_desk::DispatchRig;
using testing_desk::Injector;
using testing_desk::ScopedEnv;
using Lines = std::vector<std::string>;

// Builds the JSON by plain concatenation with no escaping, so the PIN and id must not contain
// quotes or backslashes.
std::string pair_request(const std::string& pin, const std::string& id = "dev-1") {
  return R"({"t":"pair_request","pin":")" + pin + R"(","device_id":")" + id + R"(","device_name":"Pixel 8"})";
}

TEST(DispatchBeforePairing, OnlyPingAndPairRequest) {
  DispatchRig rig;
  EXPECT_TRUE(rig.dispatch(R"({"t":"ping","id":7})"));
  // Every other kind, hello included, gets the same unauthorized error while the session goes on.
  // Nothing reaches the injector and clip_watch stays off.
  for (const char* m : {R"({"t":"clip_get","id":1})", R"({"t":"click","btn":"l","id":2})",
                        R"({"t":"power","act":"shutdown","id":3})", R"({"t":"clip_watch","on":true,"id":4})",
                        R"({"t":"hello","proto":1,"device_id":"a","device_name":"b"})"}) {
    EXPECT_TRUE(rig.dispatch(m));
  }
  const std::string refusal = R"({"t":"error","code":"unauthorized","msg":"pair first"})";
  EXPECT_EQ(rig.sent(), (Lines{R"({"t":"pong","id":7})", refusal, refusal, refusal, refusal, refusal}));
  EXPECT_TRUE(rig.injected().empty());
  EXPECT_FALSE(rig.session->clip_watch);
}

TEST(DispatchBeforePairing, WrongPinsLockOutThenCoolDown) {
  DispatchRig rig;
  // Five tries are allowed, so the first four wrong PINs report 4, 3, 2 and 1 tries left.
  for (int left : {4, 3, 2, 1}) {
    EXPECT_TRUE(rig.dispatch(pair_request("9999")));
    EXPECT_EQ(rig.sent(), Lines{R"({"t":"pair_fail","reason":"wrong_pin","attempts_left":)" + std::to_string(left) + "}"});
  }
  testing_desk::capture_stdout();
  // The fifth wrong PIN locks pairing out. Dispatch returns false to end the session, the PIN is
  // replaced, the count resets to 5, and the banner is printed again with the new PIN.
  EXPECT_FALSE(rig.dispatch(pair_request("9999")));
  const std::string out = testing_desk::captured_stdout();
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"pair_fail","reason":"locked_out","attempts_left":0})"});
  const std::string new_pin = rig.state->pairing.pin;
  EXPECT_EQ(rig.state->pairing.attempts_left, 5);
  // Both warnings are logged: one for the PIN rotation and one for the 30 s refusal of pair
  // requests.
  EXPECT_NE(out.find("WARN kestrown_server::server: pairing locked out; PIN rotated"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN kestrown_server::server: pair requests refused for 30 s after repeated wrong PINs"),
            std::string::npos) << out;
  EXPECT_NE(out.find("  Pairing PIN:  " + new_pin + "\n"), std::string::npos) << out;

  // During the cool-down even the new PIN is refused and the try is not counted.
  EXPECT_FALSE(rig.dispatch(pair_request(new_pin)));
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"pair_fail","reason":"locked_out","attempts_left":0})"});
  // The refused try changes neither the PIN nor the count.
  EXPECT_EQ(rig.state->pairing.pin, new_pin);
  EXPECT_EQ(rig.state->pairing.attempts_left, 5);
  EXPECT_FALSE(rig.session->authenticated);
}

TEST(DispatchBeforePairing, TheGuessersCoolDownLeavesAnotherAddressFreeToPair) {
  DispatchRig rig;
  rig.session->peer_address = boost::asio::ip::make_address("192.168.1.66");
  for (int i = 0; i < 5; ++i) rig.dispatch(pair_request("9999"));
  rig.sent();
  // Even the current PIN is refused from the address that is cooling down.
  EXPECT_FALSE(rig.dispatch(pair_request(rig.state->pairing.pin)));
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"pair_fail","reason":"locked_out","attempts_left":0})"});
  // The person at the computer, on another address, pairs with the PIN shown.
  rig.session->peer_address = boost::asio::ip::make_address("192.168.1.20");
  testing_desk::capture_stdout();
  EXPECT_TRUE(rig.dispatch(pair_request(rig.state->pairing.pin, "dev-2")));
  testing_desk::captured_stdout();
  EXPECT_TRUE(rig.session->authenticated);
  EXPECT_EQ(rig.sent().front().rfind(R"({"t":"pair_ok")", 0), 0u);
}

TEST(DispatchBeforePairing, RightPinPairsAndWelcomes) {
  DispatchRig rig;
  // With no WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP set to X-Cinnamon, the welcome reports the
  // desktop as cinnamon.
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "X-Cinnamon");
  EXPECT_TRUE(rig.dispatch(pair_request("9999")));
  rig.sent();
  testing_desk::capture_stdout();
  // The right PIN still pairs after one wrong try. The replies are pair_ok with a token, then
  // welcome, whose volume of 50 is the starting dry-run volume.
  EXPECT_TRUE(rig.dispatch(pair_request("1234", "dev-2")));
  const std::string out = testing_desk::captured_stdout();
  const Lines sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(rig.state->config.trusted.size(), 1u);
  EXPECT_EQ(rig.state->config.trusted[0].device_id, "dev-2");
  EXPECT_EQ(rig.state->config.trusted[0].name, "Pixel 8");
  // Only the start of each reply is compared, up to the token and the mac field.
  EXPECT_EQ(sent[0].rfind(R"({"t":"pair_ok","token":")", 0), 0u) << sent[0];
  EXPECT_EQ(sent[1].rfind(R"({"t":"welcome","server_id":"5f0c4c1e-0000-4000-8000-000000000001","server_name":"Desk",)"
                          R"("os":"linux","desktop":"cinnamon","ver":"0.1.0","focused_app":null,"volume":50,)"
                          R"("caps":["input","media","power","focus","macros","apps","clipboard","screen","screen2"],"mac":)",
                          0),
            0u)
      << sent[1];
  EXPECT_TRUE(rig.session->authenticated);
  EXPECT_EQ(rig.session->device_name, "Pixel 8");
  // The session keeps the device_id dev-1, while the paired id comes from the request: dev-2.
  EXPECT_EQ(rig.session->device_id, "dev-1");
  EXPECT_EQ(rig.session->paired_device_id, "dev-2");
  EXPECT_NE(rig.state->pairing.pin, "");
  EXPECT_NE(out.find("INFO kestrown_server::server: paired device=Pixel 8"), std::string::npos) << out;
  EXPECT_NE(out.find("  Pairing PIN:  " + rig.state->pairing.pin + "\n"), std::string::npos) << out;
  // The banner is printed again after pairing, and in dry-run it names no backend.
  EXPECT_NE(out.find("  Input goes through:  nothing, dry-run counts events"), std::string::npos) << out;
  // The saved file holds the phone.
  std::ifstream saved(rig.dir.path() / "config.json");
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("dev-2"), std::string::npos);
  // Authenticated: a second pair_request or hello is ignored.
  EXPECT_TRUE(rig.dispatch(pair_request("0000")));
  EXPECT_TRUE(rig.dispatch(R"({"t":"hello","proto":1,"device_id":"x","device_name":"y"})"));
  // Both messages are dropped without a reply, and the device name is left as it was.
  EXPECT_EQ(rig.sent(), Lines{});
  EXPECT_EQ(rig.session->device_name, "Pixel 8");
}

TEST(DispatchBeforePairing, PairingThatCannotBeSavedEndsTheSession) {
  DispatchRig rig;
  rig.dir.write("blocker", "a file where a folder belongs");
  // A regular file stands where the config folder would be, so saving fails. The session gets a
  // persist error, dispatch returns false and the session is not authenticated.
  rig.state->config.path = rig.dir.path() / "blocker" / "config.json";
  testing_desk::capture_stdout();
  EXPECT_FALSE(rig.dispatch(pair_request("1234")));
  const std::string out = testing_desk::captured_stdout();
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"error","code":"persist","msg":"could not save pairing"})"});
  EXPECT_FALSE(rig.session->authenticated);
  EXPECT_NE(out.find("ERROR kestrown_server::server: persisting trusted device failed: "), std::string::npos) << out;
}

// A session paired already.
DispatchRig& paired(DispatchRig& rig) {
  // Sets the flag directly, so no trusted device is saved and no welcome is sent.
  rig.session->authenticated = true;
  return rig;
}

TEST(DispatchInput, RepliesOnlyWithAnId) {
  DispatchRig rig;
  paired(rig);
  EXPECT_TRUE(rig.dispatch(R"({"t":"click","btn":"l","id":1})"));
  EXPECT_TRUE(rig.dispatch(R"({"t":"click","btn":"r"})"));
  EXPECT_TRUE(rig.dispatch(R"({"t":"move_abs","x":1e300,"y":-2.5,"id":2})"));
  EXPECT_TRUE(rig.dispatch(R"({"t":"key_text","text":"secret","id":3})"));
  EXPECT_TRUE(rig.dispatch(R"({"t":"key_combo","mods":["Ctrl","nonsense"],"key":"c"})"));
  // Only requests that carry an id are acked. The id-less click and combo get no reply, yet all
  // five events reach the injector.
  EXPECT_EQ(rig.sent(), (Lines{R"({"t":"ack","id":1})", R"({"t":"ack","id":2})", R"({"t":"ack","id":3})"}));
  // The injector log shows move_abs values unclamped, key_text only as a count of characters, and
  // an unknown modifier name passed through.
  EXPECT_EQ(rig.injected(5), (Lines{"Click { btn: L }", "Click { btn: R }", "MoveAbs { x: 1e+300, y: -2.5 }",
                                   "Text { chars: 6 }", R"(Combo { mods: ["Ctrl", "nonsense"], key: "c" })"}));
}

TEST(DispatchInput, HeldButtons) {
  DispatchRig rig;
  paired(rig);
  rig.dispatch(R"({"t":"button","btn":"l","dir":"down"})");
  // A second down on a button already held is not recorded twice, and an up on a button not held
  // changes nothing. Every one of the five events is still injected.
  rig.dispatch(R"({"t":"button","btn":"l","dir":"down"})");
  rig.dispatch(R"({"t":"button","btn":"r","dir":"down","id":9})");
  EXPECT_EQ(rig.session->held_buttons, (std::vector<MouseButton>{MouseButton::L, MouseButton::R}));
  rig.dispatch(R"({"t":"button","btn":"l","dir":"up"})");
  EXPECT_EQ(rig.session->held_buttons, std::vector<MouseButton>{MouseButton::R});
  rig.dispatch(R"({"t":"button","btn":"m","dir":"up"})");
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"ack","id":9})"});
  EXPECT_EQ(rig.injected(5).size(), 5u);
}

TEST(DispatchInput, InjectorErrorsAndClosedQueue) {
  {
    // An injector error turns its text into a nack with code inject.
    DispatchRig rig(true, Injector::Fails);
    paired(rig);
    rig.dispatch(R"({"t":"key_combo","mods":[],"key":"nokey","id":4})");
    EXPECT_EQ(rig.sent(), Lines{R"({"t":"nack","id":4,"code":"inject","msg":"typing: bad key"})"});
  }
  {
    DispatchRig rig(true, Injector::Gone);
    paired(rig);
    // With the injector gone, both clicks fail fast, in under a second, and only the one with an
    // id is nacked.
    const auto t0 = std::chrono::steady_clock::now();
    rig.dispatch(R"({"t":"click","btn":"l"})");
    rig.dispatch(R"({"t":"click","btn":"l","id":5})");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(rig.sent(), Lines{R"({"t":"nack","id":5,"code":"injector","msg":"injector unavailable"})"});
  }
}

TEST(DispatchInput, InjectorThatNeverAnswersTimesOut) {
  DispatchRig rig(true, Injector::Silent);
  paired(rig);
  const auto t0 = std::chrono::steady_clock::now();
  // An injector that never answers is waited on for about three seconds before the timeout nack is
  // sent.
  rig.dispatch(R"({"t":"click","btn":"l","id":6})");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"nack","id":6,"code":"timeout","msg":"no result from injector"})"});
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
}

TEST(DispatchDryRun, VolumeMediaAndPower) {
  DispatchRig rig;
  paired(rig);
  testing_desk::capture_stdout();
  struct Step {
    const char* json;
    Lines want;
  };
  // The dry-run volume starts at 50 and moves by 6. vol_set with no value keeps the volume at 0,
  // and Vol_Up is not a volume act because of its case, so it is treated like any other suppressed
  // media act. An act with no id gets no ack, only the volume message if it changes the volume.
  const Step steps[] = {
      {R"({"t":"media","act":"vol_up","id":1})", {R"({"t":"ack","id":1})", R"({"t":"volume","value":56})"}},
      {R"({"t":"media","act":"vol_set","value":97})", {R"({"t":"volume","value":97})"}},
      {R"({"t":"media","act":"vol_up","id":2})", {R"({"t":"ack","id":2})", R"({"t":"volume","value":100})"}},
      {R"({"t":"media","act":"vol_set","value":3,"id":3})", {R"({"t":"ack","id":3})", R"({"t":"volume","value":3})"}},
      {R"({"t":"media","act":"vol_down","id":4})", {R"({"t":"ack","id":4})", R"({"t":"volume","value":0})"}},
      {R"({"t":"media","act":"vol_set","value":250,"id":5})", {R"({"t":"ack","id":5})", R"({"t":"volume","value":100})"}},
      {R"({"t":"media","act":"vol_set","value":-5,"id":6})", {R"({"t":"ack","id":6})", R"({"t":"volume","value":0})"}},
      {R"({"t":"media","act":"vol_set","id":7})", {R"({"t":"ack","id":7})", R"({"t":"volume","value":0})"}},
      {R"({"t":"media","act":"Vol_Up","id":8})", {R"({"t":"ack","id":8})"}},
      {R"({"t":"media","act":"next"})", {}},
      {R"({"t":"power","act":"shutdown","id":9})", {R"({"t":"ack","id":9})"}},
      {R"({"t":"power","act":"logoff"})", {}},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(rig.dispatch(s.json));
    EXPECT_EQ(rig.sent(), s.want) << s.json;
  }
  const std::string out = testing_desk::captured_stdout();
  // The last volume step left the dry-run volume at 0.
  EXPECT_EQ(rig.state->dry_run_volume, 0);
  for (const char* line : {"dry-run: media action suppressed act=Vol_Up", "dry-run: media action suppressed act=next",
                           "dry-run: power action suppressed act=shutdown", "dry-run: power action suppressed act=logoff"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

TEST(DispatchActions, JobsThatCannotRunAreReportedNotFaked) {
  // With false, media and power are not suppressed as they are in dry-run, and here they fail. A
  // failure with an id becomes a nack with code action; without an id it is silent.
  DispatchRig rig(false);
  paired(rig);
  rig.dispatch(R"({"t":"media","act":"next","id":1})");
  rig.dispatch(R"({"t":"media","act":"mute","id":2})");
  rig.dispatch(R"({"t":"media","act":"vol_up"})");
  rig.dispatch(R"({"t":"power","act":"lock","id":3})");
  rig.dispatch(R"({"t":"power","act":"lock"})");
  const Lines sent = rig.sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].rfind(R"({"t":"nack","id":)" + std::to_string(i + 1) + R"(,"code":"action","msg":")", 0), 0u)
        << sent[i];
  }
}

TEST(DispatchJobs, AJobThatCannotStartIsNackedNotFaked) {
  DispatchRig rig(false);
  paired(rig);
  // While this object lives, the blocking pool starts no thread, so each job is nacked with code
  // panic and the name of its task.
  const NoBlockingThreads refused;
  rig.dispatch(R"({"t":"clip_get","id":1})");
  rig.dispatch(R"({"t":"clip_set","text":"x","id":2})");
  rig.dispatch(R"({"t":"media","act":"vol_up","id":3})");
  rig.dispatch(R"({"t":"apps_list","id":4})");
  const std::string cannot = R"(could not be started: no thread available"})";
  EXPECT_EQ(rig.sent(), (Lines{
                            R"({"t":"nack","id":1,"code":"panic","msg":"task clipboard_snapshot )" + cannot,
                            R"({"t":"nack","id":2,"code":"panic","msg":"task write_clipboard_text )" + cannot,
                            R"({"t":"nack","id":3,"code":"panic","msg":"task run_volume_action )" + cannot,
                            R"({"t":"nack","id":4,"code":"panic","msg":"task run_apps_list )" + cannot,
                        }));
  // A job that could not start gives its slot back.
  EXPECT_EQ(rig.session->jobs->taken(), 0u);
}

// Every request kind beside eight jobs of this phone that hang: the ones with blocking work
// are refused at once, the rest are served at once; none keeps dispatch from returning.
TEST(DispatchJobs, EachRequestKindBesideAFullSetOfJobs) {
  DispatchRig rig(false);
  paired(rig);
  ScopedEnv x11("WAYLAND_DISPLAY", nullptr);
  std::vector<JobPermit> running;
  // All kSessionJobs slots are taken and held in running, so try_take now finds none free.
  for (std::size_t i = 0; i < kSessionJobs; ++i) running.push_back(std::move(*rig.session->jobs->try_take()));
  ASSERT_FALSE(rig.session->jobs->try_take().has_value());
  const std::string busy = R"(,"code":"busy","msg":"too many requests of this phone are still running"})";
  struct Case {
    const char* request;
    Lines replies;
    std::size_t injected;  // events the injector took after it
  };
  // Blocking requests get a busy nack, or nothing when they have no id. screen_watch on reports
  // unavailable with the same reason, and off needs no slot. Ping, input, clip_watch and a
  // delay-only macro are served at once. The injected field is a running total across the cases,
  // not a count per case.
  const Case cases[] = {
      {R"({"t":"media","act":"vol_up","id":1})", {R"({"t":"nack","id":1)" + busy}, 0},
      {R"({"t":"media","act":"vol_up"})", {}, 0},
      {R"({"t":"media","act":"mute","id":2})", {R"({"t":"nack","id":2)" + busy}, 0},
      {R"({"t":"media","act":"next","id":3})", {R"({"t":"nack","id":3)" + busy}, 0},
      {R"({"t":"power","act":"lock","id":4})", {R"({"t":"nack","id":4)" + busy}, 0},
      {R"({"t":"apps_list","id":5})", {R"({"t":"nack","id":5)" + busy}, 0},
      {R"({"t":"clip_get","id":6})", {R"({"t":"nack","id":6)" + busy}, 0},
      {R"({"t":"clip_set","text":"x","id":7})", {R"({"t":"nack","id":7)" + busy}, 0},
      {R"({"t":"clip_set_image","png_base64":"AAAA","id":8})", {R"({"t":"nack","id":8)" + busy}, 0},
      {R"({"t":"screen_watch","on":true})",
       {R"({"t":"screen_status","available":false,"reason":"too many requests of this phone are still running"})"},
       0},
      {R"({"t":"screen_watch","on":false})", {}, 0},
      {R"({"t":"ping","id":9})", {R"({"t":"pong","id":9})"}, 0},
      {R"({"t":"click","btn":"l","id":10})", {R"({"t":"ack","id":10})"}, 1},
      {R"({"t":"move_abs","x":0.5,"y":0.5})", {}, 2},
      {R"({"t":"key_text","text":"hi","id":11})", {R"({"t":"ack","id":11})"}, 3},
      {R"({"t":"clip_watch","on":true,"id":12})", {R"({"t":"ack","id":12})"}, 3},
      {R"({"t":"macro_run","id":13,"steps":[{"k":"delay","ms":1}]})",
       {R"({"t":"macro_progress","id":13,"step":0,"total":1,"state":"running"})",
        R"({"t":"macro_progress","id":13,"step":0,"total":1,"state":"done"})", R"({"t":"ack","id":13})"},
       3},
      // Refused by the shell gate before it would wait for a slot.
      {R"({"t":"macro_run","id":14,"steps":[{"k":"shell","cmd":"true"}]})",
       {R"({"t":"macro_progress","id":14,"step":0,"total":1,"state":"running"})",
        R"({"t":"macro_progress","id":14,"step":0,"total":1,"state":"failed"})",
        R"x({"t":"nack","id":14,"code":"macro_step_shell","msg":"step 1 (shell): shell steps are disabled on this server (start it with --allow-shell)"})x"},
       3},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(rig.dispatch(c.request)) << c.request;
    EXPECT_EQ(rig.sent(), c.replies) << c.request;
    EXPECT_EQ(rig.injected(c.injected).size(), c.injected) << c.request;
  }
  // None of the requests that were served took or kept a slot.
  EXPECT_EQ(rig.session->jobs->taken(), kSessionJobs);
}

// A macro's blocking step waits for a slot in the macro's own task, and runs when one frees.
TEST(DispatchJobs, AMacroStepWaitsForASlotBesideTheSession) {
  DispatchRig rig(false);
  paired(rig);
  std::vector<JobPermit> running;
  for (std::size_t i = 0; i < kSessionJobs; ++i) running.push_back(std::move(*rig.session->jobs->try_take()));
  // The waiting macro keeps the runtime busy: dispatch is run by hand, not until all is done.
  int dispatched = 0;
  for (const char* json : {R"({"t":"macro_run","id":1,"steps":[{"k":"media","act":"vol_up"}]})",
                           R"({"t":"ping","id":2})"}) {
    // Both messages are spawned without waiting, so the macro can block on its slot while the ping
    // is served. dispatched counts the calls that finished without an exception and with go_on
    // true.
    boost::asio::co_spawn(rig.io, dispatch_message(*rig.session, *parse_client_msg(json)),
                          [&](std::exception_ptr e, bool go_on) { dispatched += !e && go_on; });
  }
  // Runs the loop in 20 ms slices, for up to about two seconds, until both dispatch calls return.
  // run() would not return while the macro is still waiting.
  for (int i = 0; i < 100 && dispatched < 2; ++i) rig.io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(dispatched, 2);
  rig.io.run_for(std::chrono::milliseconds(100));
  // The macro has started its step and is waiting; the ping was answered in the meantime.
  EXPECT_EQ(rig.sent(), (Lines{R"({"t":"macro_progress","id":1,"step":0,"total":1,"state":"running"})",
                               R"({"t":"pong","id":2})"}));
  const NoBlockingThreads refused;
  // With threads refused, freeing one slot lets the macro's media step take it and then fail to
  // start, so the macro fails with code macro_step_media.
  running.pop_back();
  rig.io.run();
  // run() returned because work ran out, so the context has to be restarted before rig.dispatch
  // can run it again.
  rig.io.restart();
  EXPECT_EQ(rig.sent(),
            (Lines{R"({"t":"macro_progress","id":1,"step":0,"total":1,"state":"failed"})",
                   R"({"t":"nack","id":1,"code":"macro_step_media","msg":"step 1 (media): task panicked: task macro_media_job could not be started: no thread available"})"}));
  // The failed macro gave its slot back, so only the kSessionJobs - 1 held by the test remain
  // taken.
  EXPECT_EQ(rig.session->jobs->taken(), kSessionJobs - 1);
  // A freed slot lets the next action run (and, with no thread to be had, say so).
  rig.dispatch(R"({"t":"apps_list","id":3})");
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"nack","id":3,"code":"panic","msg":"task run_apps_list could not be started: no thread available"})"});
}

TEST(DispatchRequests, AppsClipboardAndMacros) {
  DispatchRig rig;
  paired(rig);
  rig.dispatch(R"({"t":"apps_list","id":1})");
  // In dry-run the app list is empty, and it is sent before the ack.
  EXPECT_EQ(rig.sent(), (Lines{R"({"t":"apps","apps":[]})", R"({"t":"ack","id":1})"}));
  // URL-safe base64 characters and non-ASCII input are both rejected as invalid base64.
  for (const char* bad : {"iVBOR-w0", "abc_", "\u00e9"}) {
    rig.dispatch(std::string(R"({"t":"clip_set_image","png_base64":")") + bad + R"(","id":2})");
    EXPECT_EQ(rig.sent(), Lines{R"({"t":"nack","id":2,"code":"clipboard_image","msg":"invalid base64"})"}) << bad;
  }
  testing_desk::capture_stdout();
  rig.dispatch(R"({"t":"clip_watch","on":true,"id":3})");
  const std::string out = testing_desk::captured_stdout();
  EXPECT_TRUE(rig.session->clip_watch);
  EXPECT_NE(out.find("clipboard subscription device=Pixel watching=true"), std::string::npos) << out;
  rig.dispatch(R"({"t":"clip_watch","on":false,"id":4})");
  EXPECT_FALSE(rig.session->clip_watch);
  EXPECT_EQ(rig.sent(), (Lines{R"({"t":"ack","id":3})", R"({"t":"ack","id":4})"}));
  // A macro with no steps sends no progress, only the ack.
  rig.dispatch(R"({"t":"macro_run","id":5,"steps":[]})");
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"ack","id":5})"});
  rig.dispatch(R"({"t":"macro_run","id":6,"name":"m","steps":[{"k":"delay","ms":1},{"k":"text","text":"x"}]})");
  const Lines macro = rig.sent();
  // Each step reports running and then done, with its zero-based index and the total, and the ack
  // follows the last step.
  EXPECT_EQ(macro, (Lines{R"({"t":"macro_progress","id":6,"step":0,"total":2,"state":"running"})",
                          R"({"t":"macro_progress","id":6,"step":0,"total":2,"state":"done"})",
                          R"({"t":"macro_progress","id":6,"step":1,"total":2,"state":"running"})",
                          R"({"t":"macro_progress","id":6,"step":1,"total":2,"state":"done"})",
                          R"({"t":"ack","id":6})"}));
}

TEST(DispatchScreen, WaylandRefusesWithTheFixedReason) {
  DispatchRig rig;
  paired(rig);
  // WAYLAND_DISPLAY set to an empty string still counts as Wayland.
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  rig.dispatch(R"({"t":"screen_watch","on":true,"tiles":true})");
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"screen_status","available":false,"reason":"this desktop runs Wayland, and )"
                              R"(Wayland does not let applications read the screen the way X11 does, screen view is )"
                              R"(not available here yet"})"});
  EXPECT_FALSE(rig.session->watching);
}

TEST(DispatchScreen, FailedSizeJobChangesNothing) {
  DispatchRig rig;
  paired(rig);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  testing_desk::capture_stdout();
  // Without Wayland the size job runs and fails here. The refusal is a screen_status reply plus a
  // warning, the session is not marked as watching, and no capture starts.
  rig.dispatch(R"({"t":"screen_watch","on":true,"max_width":100})");
  const std::string out = testing_desk::captured_stdout();
  const Lines sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({"t":"screen_status","available":false,"reason":")", 0), 0u) << sent[0];
  EXPECT_NE(out.find("WARN kestrown_server::server: screen watch refused: "), std::string::npos) << out;
  EXPECT_FALSE(rig.session->watching);
  EXPECT_EQ(rig.capture_starts, 0);
}

TEST(DispatchScreen, RepeatedTileWatchAnswersFromTheHub) {
  DispatchRig rig;
  paired(rig);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScreenHub& hub = *rig.state->screen;
  // The hub and session are set up as an existing tile watcher, with no keyframe pending and a
  // stream width of 1280.
  hub.set_screen_watch(true, true, std::nullopt);
  rig.session->watching = true;
  rig.session->tiles = true;
  hub.keyframe_requested = false;
  hub.stream_width = 1280;
  // The repeat is answered from the hub's width and asks for a keyframe. The stored tile settings
  // are 2560/30, the tile clamps of the request's 4000/60, not the 1920/15 that a non-tile watch
  // would get.
  rig.dispatch(R"({"t":"screen_watch","on":true,"tiles":false,"max_width":4000,"fps":60})");
  EXPECT_EQ(rig.sent(), Lines{R"({"t":"screen_status","available":true,"width":1280})"});
  EXPECT_TRUE(hub.keyframe_requested);
  EXPECT_EQ(hub.snapshot().tile_settings, (StreamSettings{2560, 30}));
  // Off unregisters once; a second off does nothing.
  rig.dispatch(R"({"t":"screen_watch","on":false})");
  rig.dispatch(R"({"t":"screen_watch","on":false})");
  EXPECT_FALSE(rig.session->watching);
  EXPECT_EQ(hub.snapshot().tile_watchers, 0u);
  EXPECT_EQ(rig.sent(), Lines{});
}

}  // namespace
}  // namespace ks
