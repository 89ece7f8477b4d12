/*
 * Tests for the screen hub made by new_screen_hub. Watchers register through set_screen_watch,
 * which calls the injected StreamThreads starters when the first watcher needing each thread
 * arrives and stops a thread when nobody watches what it makes. The Starts double only logs each
 * request and reports success or failure. So the tests read the start order, the running flags,
 * the watcher counts, the stream settings and the broadcast channels' lag straight from the hub.
 */
#include "screen/hub.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ks {
namespace {

// Records which threads the hub asked for, in order, without starting any.
struct Starts {
  std::vector<std::string> log;
  // Setting it false makes the capture starter report failure, as if its thread could not be
  // started.
  bool capture_ok = true;
  // Both lambdas capture this, so the Starts must outlive any call the hub makes through them;
  // each returns whether its thread started.
  StreamThreads threads() {
    return {[this](std::shared_ptr<ScreenHub>) { log.push_back("capture"); return capture_ok; },
            [this](std::shared_ptr<ScreenHub>) { log.push_back("cursor"); return true; }};
  }
};

TEST(WsScreenHub, FirstTileWatcherStartsCaptureThenCursorAndAsksForAKeyframe) {
  Starts starts;
  auto hub = new_screen_hub(starts.threads());
  hub->set_screen_watch(true, true, std::nullopt);
  EXPECT_EQ(starts.log, (std::vector<std::string>{"capture", "cursor"}));
  EXPECT_TRUE(hub->keyframe_requested.load());
  // Cleared by hand so the next check shows that a second tile watcher asks for a keyframe again
  // even though no thread starts.
  hub->keyframe_requested = false;
  hub->set_screen_watch(true, true, std::nullopt);
  EXPECT_EQ(starts.log.size(), 2u);
  EXPECT_TRUE(hub->keyframe_requested.load());
  EXPECT_EQ(hub->snapshot().tile_watchers, 2u);
}

TEST(WsScreenHub, FrameWatcherStartsOnlyCaptureAndALaterTileWatcherOnlyCursor) {
  Starts starts;
  auto hub = new_screen_hub(starts.threads());
  hub->set_screen_watch(true, false, std::nullopt);
  EXPECT_EQ(starts.log, (std::vector<std::string>{"capture"}));
  // Only tile watchers ask for a keyframe; a frame watcher alone leaves the flag unset.
  EXPECT_FALSE(hub->keyframe_requested.load());
  hub->set_screen_watch(true, true, std::nullopt);
  EXPECT_EQ(starts.log, (std::vector<std::string>{"capture", "cursor"}));
}

TEST(WsScreenHub, ThreadsStopOnlyWhenNobodyWatchesWhatTheyMake) {
  Starts starts;
  auto hub = new_screen_hub(starts.threads());
  hub->set_screen_watch(true, false, std::nullopt);
  hub->set_screen_watch(true, true, std::nullopt);
  hub->set_screen_watch(false, true, std::nullopt);
  // With the only tile watcher gone the cursor side winds down, while the remaining frame watcher
  // keeps capture going.
  EXPECT_FALSE(hub->cursor_round());
  EXPECT_FALSE(hub->cursor_running());
  ASSERT_TRUE(hub->capture_round().has_value());
  EXPECT_TRUE(hub->capture_running());
  hub->set_screen_watch(false, false, std::nullopt);
  EXPECT_FALSE(hub->capture_round().has_value());
  EXPECT_FALSE(hub->capture_running());
  // A watcher after the stop gets fresh threads.
  hub->set_screen_watch(true, true, std::nullopt);
  EXPECT_EQ(starts.log, (std::vector<std::string>{"capture", "cursor", "capture", "cursor"}));
}

TEST(WsScreenHub, CountsNeverGoBelowZero) {
  auto hub = new_screen_hub();
  hub->set_screen_watch(true, true, std::nullopt);
  // This second tile removal finds the count already at zero; the count must stay at zero.
  hub->set_screen_watch(false, true, std::nullopt);
  hub->set_screen_watch(false, true, std::nullopt);
  hub->set_screen_watch(false, false, std::nullopt);
  EXPECT_EQ(hub->snapshot().tile_watchers, 0u);
  EXPECT_EQ(hub->snapshot().frame_watchers, 0u);
}

TEST(WsScreenHub, SettingsChangeOnlyForAWatchedModeAndRegisteringWithoutKeepsThem) {
  auto hub = new_screen_hub();
  // With no watchers of either mode these updates are dropped, so both settings stay at their
  // defaults.
  hub->update_stream_settings(true, 800, 5);
  hub->update_stream_settings(false, 800, 5);
  EXPECT_EQ(hub->snapshot().tile_settings, kTileDefaults);
  EXPECT_EQ(hub->snapshot().frame_settings, kFrameDefaults);
  hub->set_screen_watch(true, false, StreamSettings{640, 4});
  // A second frame watcher that brings no settings leaves the first one's 640 and 4 in place.
  hub->set_screen_watch(true, false, std::nullopt);
  EXPECT_EQ(hub->snapshot().frame_settings, (StreamSettings{640, 4}));
  // Only the frame mode is watched here, so the update reaches frame settings and tile settings
  // keep their defaults.
  hub->update_stream_settings(false, 900, 6);
  EXPECT_EQ(hub->snapshot().frame_settings, (StreamSettings{900, 6}));
  EXPECT_EQ(hub->snapshot().tile_settings, kTileDefaults);
}

TEST(WsScreenHub, AThreadThatCannotStartLeavesItsFlagClearForTheNextWatcher) {
  Starts starts;
  starts.capture_ok = false;
  auto hub = new_screen_hub(starts.threads());
  // The failed start leaves capture_running false, so the next frame watcher calls the starter
  // again.
  hub->set_screen_watch(true, false, std::nullopt);
  EXPECT_FALSE(hub->capture_running());
  starts.capture_ok = true;
  hub->set_screen_watch(true, false, std::nullopt);
  EXPECT_TRUE(hub->capture_running());
  EXPECT_EQ(starts.log, (std::vector<std::string>{"capture", "capture"}));
}

TEST(WsScreenHub, BroadcastsReachSubscribersWithTheirSlotCounts) {
  auto hub = new_screen_hub();
  // With nobody subscribed, send reports zero receivers.
  EXPECT_EQ(hub->screen_sender.send(ScreenEvent{ScreenEvent::Geometry{1, 1}}), 0u);
  auto screen = hub->screen_sender.subscribe();
  auto cursor = hub->cursor_sender.subscribe();
  // Seventeen screen sends and 33 cursor sends each overrun their channel by one, so the first
  // receive on each is a Lagged report of one missed event; this pins the screen channel at 16
  // slots and the cursor channel at 32.
  for (int i = 0; i < 17; ++i) hub->screen_sender.send(ScreenEvent{ScreenEvent::Geometry{1280, 720}});
  for (int i = 0; i < 33; ++i) hub->cursor_sender.send(CursorRecord{5, 1, 0, 0, 0, 0});
  EXPECT_EQ(std::get<Lagged>(*screen.try_receive()).missed, 1u);
  EXPECT_EQ(std::get<Lagged>(*cursor.try_receive()).missed, 1u);
}

}  // namespace
}  // namespace ks
