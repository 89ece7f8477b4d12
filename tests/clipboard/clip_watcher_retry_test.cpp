#include "clipboard/watcher.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "../linux/clip_fake_bin.hpp"
#include "../support/exit_after_tests.hpp"
#include "clip_watch_probe.hpp"
#include "clip_xvfb.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::text_message;
using testing::x_set;

TEST(ClipWatcher, AReadThatFailsIsReadAgainUntilItGivesTheOwnersText) {
  ks::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  x_set("before");
  // Kept to the end of the process: the watcher's thread reads PATH until then.
  static auto* const kept = new ks::testing::FakeBin{"which"};
  auto& bin = *kept;
  // The text reads fail while $FAILS says so, as they do beside another reader of xclip.
  const auto fails = bin.dir() / "fails";
  bin.script("xclip", "n=$(cat '" + fails.string() + "' 2>/dev/null || echo 0)\n"
                      "if [ \"$n\" -gt 0 ] && [ \"$4\" = UTF8_STRING ]; then echo $((n - 1)) > '" + fails.string() +
                      "'; exit 1; fi\nexec /usr/bin/xclip \"$@\"");
  auto [tx, rx] = Broadcast<SharedMessage>::channel(16);
  ASSERT_TRUE(spawn_clipboard_watcher(tx).ok());
  EXPECT_TRUE(collect(rx, 1500ms).empty());

  // Four failures in a row: the fifth read gets it.
  std::ofstream(fails) << 4;
  x_set("big change");
  auto got = collect(rx, 4000ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], text_message("big change"));

  // Five: the text counts as empty, and the next owner's text is still read.
  std::ofstream(fails) << 5;
  x_set("lost for now");
  got = collect(rx, 4000ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"t":"clipboard","concealed":false})");
  x_set("next");
  got = collect(rx, 2200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], text_message("next"));
}

}  // namespace
}  // namespace ks

// The watcher's thread runs until the process ends.
int main(int argc, char** argv) { ks::test_support::run_tests_then_exit(argc, argv); }
