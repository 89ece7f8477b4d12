/*
 * Table-checks two rules that need no session: the clamps for screen-watch settings and the steps
 * of the dry-run volume.
 */
#include "dispatch/dispatch_rules.hpp"

#include <gtest/gtest.h>


namespace ks {
namespace {

TEST(ScreenWatchSettings, DefaultsAndClamps) {
  struct Case {
    bool tiles;
    std::optional<std::uint32_t> width, fps;
    WatchSettings want;
  };
  // Unset width and fps give 1100/8 without tiles and 1920/20 with tiles. Set values are raised to
  // at least 480 and 1, and capped at 1920/15 without tiles or 2560/30 with them, so 4000/60 in
  // tile mode gives 2560/30.
  const Case cases[] = {
      {false, {}, {}, {1100, 8}},      {true, {}, {}, {1920, 20}},
      {false, 100, 0, {480, 1}},       {true, 4000, 60, {2560, 30}},
      {false, 4000, 60, {1920, 15}},   {true, 100, 0, {480, 1}},
      {false, 800, 10, {800, 10}},     {true, 0xFFFFFFFFu, 0xFFFFFFFFu, {2560, 30}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_watch_settings(c.tiles, c.width, c.fps), c.want)
        << c.tiles << " " << c.width.value_or(0) << " " << c.fps.value_or(0);
  }
}

TEST(DryRunVolume, StepsAndClamps) {
  // vol_up and vol_down move the volume by 6 and clamp it to 0..100, so 97 up gives 100 and 3 down
  // gives 0. vol_set clamps its value, even INT64_MIN, and with no value it keeps the volume.
  EXPECT_EQ(dry_run_volume_after(50, "vol_up", {}), 56);
  EXPECT_EQ(dry_run_volume_after(97, "vol_up", {}), 100);
  EXPECT_EQ(dry_run_volume_after(3, "vol_down", {}), 0);
  EXPECT_EQ(dry_run_volume_after(40, "vol_set", 250), 100);
  EXPECT_EQ(dry_run_volume_after(40, "vol_set", -5), 0);
  EXPECT_EQ(dry_run_volume_after(40, "vol_set", {}), 40);
  EXPECT_EQ(dry_run_volume_after(40, "vol_up", 90), 46);  // value only counts for vol_set
  EXPECT_EQ(dry_run_volume_after(40, "vol_set", INT64_MIN), 0);
  EXPECT_TRUE(is_volume_act("vol_set"));
  // Act names are matched case-sensitively.
  EXPECT_FALSE(is_volume_act("Vol_up"));
  EXPECT_FALSE(is_volume_act("mute"));
}

}  // namespace
}  // namespace ks
