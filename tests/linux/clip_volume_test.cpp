/*
 * Checks the volume helpers: reading a level out of wpctl and pactl output, and get_volume and
 * set_volume trying wpctl, then pactl, then key presses on a FakeUinput. It also covers
 * toggle_mute, the volume jobs for actions and macros, and the records press_media_key writes.
 * FakeBin puts recording scripts named wpctl and pactl on a limited PATH, and their calls show the
 * exact arguments each tool got.
 */
#include <gtest/gtest.h>

#include "actions/media_jobs.hpp"
#include "clip_fake_bin.hpp"
#include "clip_fake_uinput.hpp"
#include "linux/media.hpp"

namespace ks {
namespace {

using ks::testing::FakeBin;
using ks::testing::FakeUinput;
using Rec = FakeUinput::Record;

constexpr std::uint16_t kVolUp = 115, kVolDown = 114, kMute = 113;

// The level is the fraction times 100, rounded half away from zero: 0.555 gives 55.5 and so 56,
// and 0.005 gives 1. NaN reads as 0 and huge values saturate to the int64 limits. Hex or a missing
// number gives no reading.
TEST(ClipVolume, WpctlReadings) {
  struct Case {
    std::string output;
    std::optional<std::int64_t> level;
  } cases[] = {
      {"Volume: 0.40\n", 40},
      {"Volume: 0.555 [MUTED]\n", 56},
      {"Volume: 0.005", 1},  // halves away from zero
      {"Volume: 1.50", 150},  // above 100 as it is
      {"Volume: nan", 0},
      {"Volume: 1e300", INT64_MAX},
      {"Volume: -1e300", INT64_MIN},
      {"Volume:", std::nullopt},
      {"Volume: loud", std::nullopt},
      {"Volume: 0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wpctl_volume(c.output), c.level) << c.output;
}

// The first space-separated piece that is an integer followed by % wins. In "% x% 7.5% +12% 30%"
// the first three pieces are not integers, so +12 is taken.
TEST(ClipVolume, PactlReadings) {
  struct Case {
    std::string output;
    std::optional<std::int64_t> level;
  } cases[] = {
      {"Volume: front-left: 26214 /  40% / -23.87 dB,   front-right: 26214 /  40% / -23.87 dB\n", 40},
      {"% x% 7.5% +12% 30%", 12},
      {"-5%", -5},
      {"99999999999999999999% 61%", 61},  // an overflowing piece is skipped
      {"no level here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pactl_volume(c.output), c.level) << c.output;
}

TEST(ClipVolume, GetVolumeFallsThroughTheTools) {
  FakeBin bin{"sh"};
  bin.recording("wpctl", "echo 'Volume: 0.555'");
  bin.recording("pactl", "echo 'Volume: front-left: 26214 /  40% / -23.87 dB'");
  // wpctl answers, so pactl is never run.
  EXPECT_EQ(get_volume(), 56);
  EXPECT_EQ(bin.calls("wpctl"), "get-volume|@DEFAULT_AUDIO_SINK@\n");
  EXPECT_EQ(bin.calls("pactl"), "");

  bin.script("wpctl", "echo 'Volume:'");  // a single piece falls through
  EXPECT_EQ(get_volume(), 40);
  EXPECT_EQ(bin.calls("pactl"), "get-sink-volume|@DEFAULT_SINK@\n");

  // wpctl's 0.9 is ignored because it exits 1, and pactl prints no level, so the default 50 is
  // returned.
  bin.script("wpctl", "echo 'Volume: 0.9'; exit 1");  // a failing tool is no reading
  bin.script("pactl", "echo garbage");
  EXPECT_EQ(get_volume(), 50);
}

TEST(ClipVolume, WithoutAnyToolTheLevelIs50AndKeysArePressed) {
  FakeBin bin;
  bin.allow("sh");
  EXPECT_EQ(get_volume(), 50);
  // From the assumed level 50, 80 gives three presses up and 51 one up. Both -20 and 1000 stop at
  // five presses, and 50 itself still gives one press down.
  struct Case {
    std::int64_t level;
    std::vector<std::uint16_t> presses;
  } cases[] = {
      {80, {kVolUp, kVolUp, kVolUp}},
      {50, {kVolDown}},
      {-20, {kVolDown, kVolDown, kVolDown, kVolDown, kVolDown}},
      {51, {kVolUp}},
      {1000, {kVolUp, kVolUp, kVolUp, kVolUp, kVolUp}},
  };
  for (const auto& c : cases) {
    FakeUinput keys;
    ASSERT_TRUE(set_volume(c.level, keys).ok());
    EXPECT_EQ(keys.presses(), c.presses) << c.level;
    // Each press on a device of its own, gone afterwards.
    EXPECT_EQ(keys.devices_made, int(c.presses.size()));
    EXPECT_EQ(keys.devices_destroyed, keys.devices_made);
  }
}

TEST(ClipVolume, AFailingKeyPressEndsTheSteps) {
  FakeBin bin;
  FakeUinput keys;
  // Going from 50 to 90 would take four presses. The write fails on the second, so two devices
  // were made and both were destroyed.
  keys.fail_write_at = 4;  // the second press's first record
  auto s = set_volume(90, keys);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "writing to /dev/uinput: Input/output error (os error 5)");
  EXPECT_EQ(keys.devices_made, 2);
  EXPECT_EQ(keys.devices_destroyed, 2);
}

TEST(ClipVolume, WithoutUinputTheKeyErrorIsReturned) {
  FakeBin bin;
  // No fake is passed and no tool is on PATH, so the real /dev/uinput is tried and its absence is
  // the error.
  auto s = set_volume(70);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "/dev/uinput does not exist, the uinput kernel module is not loaded. `sudo modprobe uinput` loads it, "
            "and the installer makes that permanent.");
}

TEST(ClipVolume, SetVolumeAndMuteCommandLines) {
  FakeBin bin{"sh"};
  bin.recording("wpctl");
  bin.recording("pactl");
  FakeUinput keys;
  // 150 is clamped to 100%, and later -3 to 0%. pactl is used only once wpctl exits 1, and a key
  // is pressed only when both tools fail.
  ASSERT_TRUE(set_volume(150, keys).ok());
  ASSERT_TRUE(toggle_mute(keys).ok());
  EXPECT_EQ(bin.calls("wpctl"), "set-volume|@DEFAULT_AUDIO_SINK@|100%\nset-mute|@DEFAULT_AUDIO_SINK@|toggle\n");

  bin.recording("wpctl", "exit 1");
  ASSERT_TRUE(set_volume(-3, keys).ok());
  ASSERT_TRUE(toggle_mute(keys).ok());
  EXPECT_EQ(bin.calls("pactl"), "set-sink-volume|@DEFAULT_SINK@|0%\nset-sink-mute|@DEFAULT_SINK@|toggle\n");
  EXPECT_TRUE(keys.records.empty());

  bin.recording("pactl", "exit 1");
  ASSERT_TRUE(toggle_mute(keys).ok());
  EXPECT_EQ(keys.presses(), std::vector<std::uint16_t>{kMute});
}

TEST(ClipVolume, VolumeActionJob) {
  FakeBin bin{"sh"};
  // get-volume always reports 0.97, which reads as 97.
  bin.recording("wpctl", "case \"$1\" in get-volume) echo 'Volume: 0.97';; esac");
  FakeUinput keys;
  struct Case {
    std::string act;
    std::optional<std::int64_t> value;
    std::int64_t level;
  } cases[] = {
      {"vol_up", std::nullopt, 100}, {"vol_down", std::nullopt, 91}, {"vol_set", 250, 100},
      {"vol_set", -4, 0},            {"vol_set", std::nullopt, 97},  {"anything", std::nullopt, 91},
  };
  // Each act starts from 97 and moves by 6: vol_up gives 103, clamped to 100, and vol_down gives
  // 91. vol_set clamps its value and without one keeps 97, and an unknown act behaves as vol_down.
  for (const auto& c : cases) {
    auto r = volume_action_job(c.act, c.value, keys);
    ASSERT_TRUE(r.ok()) << c.act;
    EXPECT_EQ(*r, c.level) << c.act;
    auto calls = bin.calls("wpctl");
    EXPECT_TRUE(calls.ends_with("set-volume|@DEFAULT_AUDIO_SINK@|" + std::to_string(c.level) + "%\n")) << calls;
  }
}

TEST(ClipVolume, MacroMediaJobVolumeActs) {
  FakeBin bin{"sh"};
  bin.recording("wpctl", "case \"$1\" in get-volume) echo 'Volume: 0.03';; esac");
  FakeUinput keys;
  ASSERT_TRUE(macro_media_job("vol_down", std::nullopt, keys).ok());
  ASSERT_TRUE(macro_media_job("vol_up", std::nullopt, keys).ok());
  ASSERT_TRUE(macro_media_job("vol_set", std::nullopt, keys).ok());
  ASSERT_TRUE(macro_media_job("vol_set", 120, keys).ok());
  ASSERT_TRUE(macro_media_job("mute", std::nullopt, keys).ok());
  // Starting from 3, vol_down clamps at 0 and vol_up gives 9. Unlike volume_action_job, the
  // macro's vol_set without a value sets 50 with no get-volume first.
  EXPECT_EQ(bin.calls("wpctl"),
            "get-volume|@DEFAULT_AUDIO_SINK@\nset-volume|@DEFAULT_AUDIO_SINK@|0%\n"
            "get-volume|@DEFAULT_AUDIO_SINK@\nset-volume|@DEFAULT_AUDIO_SINK@|9%\n"
            "set-volume|@DEFAULT_AUDIO_SINK@|50%\nset-volume|@DEFAULT_AUDIO_SINK@|100%\n"
            "set-mute|@DEFAULT_AUDIO_SINK@|toggle\n");
}

TEST(ClipVolume, MediaKeys) {
  struct Case {
    std::string name;
    std::uint16_t code;
  } cases[] = {{"play", 164}, {"playpause", 164}, {"next", 163}, {"prev", 165},
               {"previous", 165}, {"mute", 113}, {"volume_up", 115}, {"volume_down", 114}};
  for (const auto& c : cases) {
    FakeUinput keys;
    ASSERT_TRUE(press_media_key(c.name, keys).ok()) << c.name;
    // Each press writes four records on a device of its own: key down, a zero record, key up and
    // another zero record. The device is then destroyed.
    EXPECT_EQ(keys.records, (std::vector<Rec>{{1, c.code, 1}, {0, 0, 0}, {1, c.code, 0}, {0, 0, 0}})) << c.name;
    EXPECT_EQ(keys.devices_destroyed, 1);
  }
  FakeUinput keys;
  auto s = press_media_key("louder\n", keys);
  ASSERT_FALSE(s.ok());
  // An unknown name fails before any device is made, and the error quotes it with the newline
  // escaped.
  EXPECT_EQ(s.error().full(), "unknown media action \"louder\\n\"");
  EXPECT_EQ(keys.devices_made, 0);
}

}  // namespace
}  // namespace ks
