#include "clipboard/watcher.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../linux/clip_fake_bin.hpp"
#include "clip_watch_probe.hpp"
#include "clip_xvfb.hpp"
#include "clipboard/image.hpp"
#include "linux/process.hpp"
#include "../support/exit_after_tests.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::collect_first;
using testing::image_of;
using testing::text_message;
using testing::x_set;

std::string big_png() {
  // Noise does not compress: some 4 MB, as a screenshot is.
  clip::Image img{1600, 800, 3, std::vector<std::uint8_t>(1600u * 800u * 3u)};
  std::uint32_t x = 12345;
  for (auto& p : img.pixels) p = std::uint8_t((x = x * 1103515245u + 12345u) >> 24);
  auto png = clip::encode_png(img).value();
  return std::string(png.begin(), png.end());
}

std::string thread_name_of_watcher() {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("clipboard-watch")) return name;
  }
  return "";
}

TEST(ClipWatcher, PublishesEachChangeOnceAndNotTheStart) {
  ks::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  x_set("on the clipboard before start");
  // Every call of xclip is counted. PATH is set before the watcher starts and never given back:
  // its thread reads the environment until the process ends, and setenv under it is a race.
  static auto* const kept = new ks::testing::FakeBin{"which"};
  auto& bin = *kept;
  bin.recording("xclip", "exec /usr/bin/xclip \"$@\"");

  auto [tx, rx] = Broadcast<SharedMessage>::channel(16);
  ASSERT_TRUE(spawn_clipboard_watcher(tx).ok());
  EXPECT_EQ(thread_name_of_watcher(), "clipboard-watch");
  EXPECT_TRUE(collect(rx, 1800ms).empty());

  x_set("copied on the computer");
  auto got = collect(rx, 2200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], text_message("copied on the computer"));

  x_set("copied on the computer");
  EXPECT_TRUE(collect(rx, 1600ms).empty());

  x_set("second");
  got = collect(rx, 2200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], text_message("second"));

  // An image replacing the text: no text (never the image's bytes), the image.
  std::string png = big_png();
  ASSERT_GT(png.size(), 3'800'000u);
  x_set(png, "image/png");
  got = collect_first(rx, 15s, 1500ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find(R"("text")"), std::string::npos);
  auto image = image_of(got[0]);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(clip::decode_image(*image)->width, 1400u);

  // While it stays, no round runs a helper.
  const std::string calls_before = bin.calls("xclip");
  EXPECT_NE(calls_before, "");
  EXPECT_TRUE(collect(rx, 2500ms).empty());
  EXPECT_EQ(bin.calls("xclip"), calls_before);
  // And a change is still seen.
  x_set("after the image");
  got = collect(rx, 2200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], text_message("after the image"));
  EXPECT_NE(bin.calls("xclip"), calls_before);
}

}  // namespace
}  // namespace ks

// The watcher's thread runs until the process ends.
int main(int argc, char** argv) { ks::test_support::run_tests_then_exit(argc, argv); }
