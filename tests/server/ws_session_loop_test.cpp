// The session loop's sources and its end, driven through the queues.
#include "../input/input_log_capture.hpp"
#include "runtime/blocking_pool.hpp"
#include "ws_session_fixture.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>

namespace ks {
namespace {

using ws_testing::Phone;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sets info-level logging once for the suite, which the tests that compare log lines rely on.
class WsSessionLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::init_test_logging("info"); }
};

// A session past its opening, with the flags the test sets.
struct Looping {
  Phone p;
  std::optional<Session> s;
  IncomingReceiver in;
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  SessionHandlerPtr handler = dispatch_handler();
  bool done = false;

  // Builds both queues itself rather than through Phone::start, so a Session that is already past
  // its opening goes straight into run_session_loop while the phone keeps the far ends.
  explicit Looping(bool authenticated = true) {
    auto [in_tx, in_rx] = make_queue<IncomingFrame>(kConnectionQueueSlots);
    auto [out_tx, out_rx] = make_queue<Outgoing>(kConnectionQueueSlots);
    p.to_server = std::move(in_tx);
    p.from_server = std::move(out_rx);
    in = std::move(in_rx);
    // Registers wake with the incoming receiver; the loop is handed the same wake.
    in.notify_on(wake);
    // The session owns the outgoing sender and shares the phone's server state.
    s.emplace(std::move(out_tx), p.state);
    s->device_id = "dev-1";
    s->device_name = "Pixel";
    s->authenticated = authenticated;
  }
  void start() {
    // An exception from the loop is rethrown out of io.run_for and fails the test, while a normal
    // return sets done.
    asio::co_spawn(p.io, run_session_loop(*s, *handler, in, wake), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    p.io.run_for(10ms);  // subscribed
  }
  void end() {
    // Dropping the phone's sender ends the loop. The session is reset only after done, because the
    // loop holds a reference to it.
    p.hang_up();
    p.run_until([&] { return done; });
    s.reset();
  }
};

TEST(WsPointerRecords, DecodedAsTheirKindsSaySkippingOthersAndTheTail) {
  // Each record is five bytes: a kind byte and two signed 16-bit little-endian values. Kind 1 is a
  // relative move and kind 2 a scroll; other kinds are skipped, and a tail shorter than five bytes
  // is ignored. So 4,0 reads as 4, 0xFE,0xFF as -2, and 0,0x80 as -32768.
  auto events = decode_pointer_records(std::vector<std::uint8_t>{
      1, 4, 0, 0xFE, 0xFF,      // move 4, -2
      0, 9, 9, 9, 9,            // unknown kind: skipped
      2, 0xFF, 0xFF, 0, 0x80,   // scroll -1, -32768
      3, 1, 1, 1, 1,            // skipped
      1, 7});                   // short tail: ignored
  ASSERT_EQ(events.size(), 2u);
  auto* move = std::get_if<InputEvent::MoveRel>(&events[0].value);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->dx, 4);
  EXPECT_EQ(move->dy, -2);
  auto* scroll = std::get_if<InputEvent::Scroll>(&events[1].value);
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->dx, -1);
  EXPECT_EQ(scroll->dy, -32768);
}

TEST(WsHeldButtons, RemovingDropsEveryEntryOfThatButton) {
  // Both L entries go, not only the first.
  std::vector<MouseButton> held{MouseButton::L, MouseButton::R, MouseButton::L};
  remove_held_button(held, MouseButton::L);
  EXPECT_EQ(held, std::vector<MouseButton>{MouseButton::R});
}

// Binary frames are queued only while at least 32 slots are free. With 224 filled, 32 are free, so
// the capacity is 256.
TEST(WsOutgoing, BinaryFramesLeaveTheLast32SlotsToMessages) {
  asio::io_context io;
  auto [tx, rx] = make_queue<Outgoing>(kConnectionQueueSlots);
  auto fill = [&](std::size_t n) {
    while (rx.size() < n) tx.try_send(Outgoing{Outgoing::Binary{{0}}});
  };
  auto queue_frame = [&] {
    // Each call runs the coroutine to completion, then restarts the context so it can run again.
    asio::co_spawn(io, queue_binary_frame(tx, {3, 1}), asio::detached);
    io.run();
    io.restart();
  };
  fill(224);
  queue_frame();
  EXPECT_EQ(rx.size(), 225u);  // 32 were free: queued
  queue_frame();
  EXPECT_EQ(rx.size(), 225u);  // 31 free: dropped
  // A JSON message is not held to the 32-slot reserve.
  asio::co_spawn(io, queue_message(tx, ServerMsg::Pong{1}), asio::detached);
  io.run();
  EXPECT_EQ(rx.size(), 226u);  // a message still goes
}

TEST_F(WsSessionLoop, PointerRecordsGoToTheInjectorOnlyOnceAuthenticated) {
  // The frame holds a move record and a scroll record, each of which becomes one injector request,
  // but only once authenticated.
  for (bool authenticated : {false, true}) {
    Looping l(authenticated);
    l.start();
    l.p.binary({1, 4, 0, 0xFE, 0xFF, 2, 0, 0, 1, 0});
    // Gives the loop time to read the frame before the hang-up.
    l.p.io.run_for(20ms);
    l.end();
    // injected() drains until every injector sender is gone, which needs end() to have reset the
    // session and its share of the state first.
    EXPECT_EQ(l.p.injected().size(), authenticated ? 2u : 0u);
  }
}

TEST_F(WsSessionLoop, HeldButtonsAreReleasedAtTheEndWithTheirLogLines) {
  Looping l;
  // Buttons marked as held before the loop starts are released in order when the loop ends, each
  // with an Up event and no reply wanted.
  l.s->held_buttons = {MouseButton::L, MouseButton::R};
  testing::LogCapture logs;
  l.start();
  l.end();
  auto requests = l.p.injected();
  ASSERT_EQ(requests.size(), 2u);
  auto* up = std::get_if<InputEvent::ButtonDir>(&requests[0].event.value);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->btn, MouseButton::L);
  EXPECT_EQ(up->dir, ButtonDirection::Up);
  EXPECT_FALSE(requests[0].reply.has_value());
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " INFO kestrown_server::server: session ended holding a button, letting go device=Pixel btn=L");
  EXPECT_EQ(lines[1], " INFO kestrown_server::server: session ended holding a button, letting go device=Pixel btn=R");
}

TEST_F(WsSessionLoop, AnUnpairNoticeEndsOnlyTheSessionItNames) {
  // The notice ends the session when it names either its device_id or its stored paired id; any
  // other id leaves it running.
  for (const char* id : {"dev-other", "dev-1", "dev-stored"}) {
    Looping l;
    l.s->paired_device_id = "dev-stored";
    l.start();
    l.p.state->unpair_sender.send(UnpairNotice{id});
    // 200 ms bounds the wait in the non-matching case, where done never turns true.
    l.p.run_until([&] { return l.done; }, 200ms);
    const bool ours = std::string(id) != "dev-other";
    EXPECT_EQ(l.done, ours) << id;
    if (ours) {
      auto msg = l.p.next_msg();
      auto* err = std::get_if<ServerMsg::Error>(&msg.value);
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->code, "unpaired");
      EXPECT_EQ(err->msg, "this computer no longer trusts this phone");
    }
    // For sessions that have already ended, end() returns at once because done is already set.
    l.end();
  }
}

TEST_F(WsSessionLoop, AnUnpairNoticeFindsAPhoneWhoseLongIdWasStoredCutShort) {
  Looping l;
  l.s->device_id = std::string(300, 'd');
  l.start();
  // The 300-character id is matched only in its stored form, as stored_phone_text gives it.
  l.p.state->unpair_sender.send(UnpairNotice{stored_phone_text(l.s->device_id)});
  l.p.run_until([&] { return l.done; }, 200ms);
  EXPECT_TRUE(l.done);
  l.end();
}

TEST_F(WsSessionLoop, TileModeSendsKeyframesAndDropsDeltasFromTheFirstShortageOn) {
  Looping l;
  l.s->watching = true;
  l.s->tiles = true;
  l.start();
  auto bytes = [](std::uint8_t b) { return std::make_shared<const std::vector<std::uint8_t>>(1, b); };
  auto& screen = l.p.state->screen->screen_sender;
  screen.send(ScreenEvent{ScreenEvent::Geometry{1280, 720}});
  auto status = l.p.next_msg();
  auto* st = std::get_if<ServerMsg::ScreenStatus>(&status.value);
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->available);
  EXPECT_EQ(st->width, 1280u);
  EXPECT_EQ(st->height, 720u);
  // Fill the queue to 225 so that a delta finds 31 free slots.
  while (l.p.from_server.size() < 225) l.s->outgoing.try_send(Outgoing{Outgoing::Binary{{0}}});
  // Cleared so the test can see the dropped delta ask for a keyframe.
  l.p.state->screen->keyframe_requested = false;
  screen.send(ScreenEvent{ScreenEvent::Tiles{false, bytes(4)}});
  l.p.io.run_for(20ms);
  // The delta found only 31 free slots: it was dropped, the session was marked congested, and a
  // keyframe was requested.
  EXPECT_TRUE(l.s->congested);
  EXPECT_TRUE(l.p.state->screen->keyframe_requested.load());
  // Empties the queue so the next events are judged by congestion, not by room.
  while (l.p.from_server.try_receive()) {
  }
  screen.send(ScreenEvent{ScreenEvent::Tiles{false, bytes(5)}});  // still dropped, though there is room
  screen.send(ScreenEvent{ScreenEvent::Tiles{true, bytes(6)}});   // the keyframe goes and ends it
  screen.send(ScreenEvent{ScreenEvent::Tiles{false, bytes(7)}});
  screen.send(ScreenEvent{ScreenEvent::Frame{bytes(8)}});         // not for tile mode
  // Each event carries one distinct byte, so the first byte of the view shows which event was
  // sent.
  std::vector<std::uint8_t> got;
  while (auto item = l.p.next(100ms)) got.push_back(std::get<Outgoing::Binary>(item->value).view().front());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{6, 7}));
  // The keyframe ended the congestion, so the delta 7 after it went through.
  EXPECT_FALSE(l.s->congested);
  l.end();
}

TEST_F(WsSessionLoop, FrameModeSendsKindThreeFramesAndEndingGivesUpTheWatch) {
  Looping l;
  l.s->watching = true;
  l.s->tiles = false;
  // The watch is registered beforehand so the test can see that ending the loop gives it back,
  // with frame_watchers dropping to 0.
  l.p.state->screen->set_screen_watch(true, false, std::nullopt);
  l.start();
  l.p.state->screen->screen_sender.send(
      ScreenEvent{ScreenEvent::Frame{std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8})}});
  l.p.state->screen->screen_sender.send(ScreenEvent{ScreenEvent::Geometry{10, 10}});  // ignored in frame mode
  l.p.state->screen->cursor_sender.send(CursorRecord{5, 1, 0, 0, 0, 0});             // ignored too
  auto item = l.p.next();
  ASSERT_TRUE(item.has_value());
  // Frame mode puts the kind byte 3 in front of the frame bytes.
  EXPECT_EQ(std::get<Outgoing::Binary>(item->value).bytes, (std::vector<std::uint8_t>{3, 0xFF, 0xD8}));
  // Nothing else arrives, because geometry and cursor records are not forwarded in frame mode.
  EXPECT_FALSE(l.p.next(100ms).has_value());
  l.end();
  EXPECT_EQ(l.p.state->screen->snapshot().frame_watchers, 0u);
}

TEST_F(WsSessionLoop, ClipboardChangesReachOnlyWatchingSessionsAndFocusReachesAll) {
  for (bool watch : {false, true}) {
    Looping l;
    l.s->clip_watch = watch;
    l.start();
    l.p.state->clipboard_sender.send(share_clipboard_event(ClipboardEvent{"hi", std::nullopt, false}));
    l.p.state->focus_sender.send(FocusChange{"Editor", std::nullopt});
    std::vector<std::string> got;
    // Any JSON that is not a Focus message is recorded as "other", so an unexpected message shows
    // up in the comparison.
    while (auto item = l.p.next(100ms)) {
      if (auto* shared = std::get_if<Outgoing::Shared>(&item->value)) got.push_back(*shared->text);
      else got.push_back(std::get<Outgoing::Json>(item->value).msg.value.index() == ServerMsg::Variant(ServerMsg::Focus{}).index() ? "focus" : "other");
    }
    std::vector<std::string> want;
    if (watch) want.push_back(R"({"t":"clipboard","text":"hi","concealed":false})");
    want.push_back("focus");
    // Only which items arrived is compared, not the order of the two broadcasts.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << watch;
    l.end();
  }
}

TEST_F(WsSessionLoop, AClipboardChangeIsOneMessageThatEveryWatcherSendsAsItIs) {
  // Encoded once, image and all: the sessions neither copy nor encode it again.
  const SharedMessage change =
      share_clipboard_event(ClipboardEvent{"with image", std::vector<std::uint8_t>{1, 2, 3}, false});
  // The image travels inside the same text, as png_base64.
  EXPECT_EQ(*change, R"({"t":"clipboard","text":"with image","png_base64":"AQID","concealed":false})");
  const SharedMessage after = share_clipboard_event(ClipboardEvent{"after", std::nullopt, false});
  std::vector<std::unique_ptr<Looping>> sessions;
  // Each Looping has its own Phone and server state, so the same change is sent on three separate
  // clipboard broadcasts.
  for (bool watch : {true, false, true}) {
    sessions.push_back(std::make_unique<Looping>());
    sessions.back()->s->clip_watch = watch;
    sessions.back()->start();
    sessions.back()->p.state->clipboard_sender.send(change);
    sessions.back()->p.state->clipboard_sender.send(after);
  }
  std::vector<Outgoing> held;
  for (auto& l : sessions) {
    std::vector<const std::string*> texts;
    while (auto item = l->p.next(100ms)) {
      auto* shared = std::get_if<Outgoing::Shared>(&item->value);
      ASSERT_NE(shared, nullptr);
      texts.push_back(shared->text.get());
      // Items are kept alive so the use count below includes the pointers they hold.
      held.push_back(std::move(*item));
    }
    // Watchers queue the very same strings, compared here by address.
    if (l->s->clip_watch) EXPECT_EQ(texts, (std::vector<const std::string*>{change.get(), after.get()}));
    else EXPECT_TRUE(texts.empty());
  }
  // Ours, and the two watchers' queued items: nobody else keeps a copy.
  EXPECT_EQ(change.use_count(), 3);
  held.clear();
  for (auto& l : sessions) l->end();
  // Once the queued items and the sessions are gone, only the test's own pointer remains.
  EXPECT_EQ(change.use_count(), 1);
}

TEST_F(WsSessionLoop, ABigMessageWhoseParseCannotStartIsNoBadJson) {
  Looping l;
  l.start();
  // While refused is alive no blocking thread can be started, so the parse of the big message
  // cannot begin.
  const NoBlockingThreads refused;
  // At over 2 MiB the text is parsed as a job off the loop, as the error below shows.
  l.p.text(R"({"t":"clip_set","id":1,"text":")" + std::string(2 * 1024 * 1024, 'a') + R"("})");
  auto msg = l.p.next_msg();
  auto* err = std::get_if<ServerMsg::Error>(&msg.value);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "panic");
  EXPECT_EQ(err->msg, "task parse_client_msg could not be started: no thread available");
  // The failed start gave its job place back, so none is taken.
  EXPECT_EQ(l.s->jobs->taken(), 0u);
  EXPECT_FALSE(l.done);
  l.end();
}

TEST_F(WsSessionLoop, ABigMessageBesideEightHungJobsIsRefusedAndTheLoopGoesOn) {
  Looping l;
  l.start();
  std::vector<JobPermit> hung;
  // Takes all kSessionJobs places, so the big message finds none free.
  for (std::size_t i = 0; i < kSessionJobs; ++i) hung.push_back(std::move(*l.s->jobs->try_take()));
  l.p.text(R"({"t":"clip_set","id":1,"text":")" + std::string(2 * 1024 * 1024, 'a') + R"("})");
  // The ping that follows is still answered, so the loop was not held up by the refusal.
  l.p.text(R"({"t":"ping","id":2})");
  auto msg = l.p.next_msg();
  auto* err = std::get_if<ServerMsg::Error>(&msg.value);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "busy");
  EXPECT_EQ(err->msg, "too many requests of this phone are still running");
  EXPECT_EQ(l.p.next_msg().value, (ServerMsg::Variant{ServerMsg::Pong{2}}));
  EXPECT_FALSE(l.done);
  hung.clear();
  l.end();
}

TEST_F(WsSessionLoop, BadJsonInTheLoopIsAnsweredAndTheSessionGoesOn) {
  Looping l;
  l.start();
  // Malformed JSON gets a bad_json error with a non-empty reason, and the loop keeps running.
  l.p.text("{nope");
  auto msg = l.p.next_msg();
  auto* err = std::get_if<ServerMsg::Error>(&msg.value);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "bad_json");
  EXPECT_FALSE(err->msg.empty());
  EXPECT_FALSE(l.done);
  l.end();
}

}  // namespace
}  // namespace ks
