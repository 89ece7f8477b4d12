#include "clipboard/watcher.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clip_xvfb.hpp"
#include "linux/process.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;

void x_set(std::string_view text) {
  proc::RunOptions o;
  o.input = text;
  auto r = proc::run({"/usr/bin/xclip", "-selection", "clipboard"}, o);
  ASSERT_TRUE(r.ok() && r->status.success());
}

// Everything the receiver got within `span`.
std::vector<ClipboardEvent> collect(BroadcastReceiver<ClipboardEvent>& rx, std::chrono::milliseconds span) {
  std::vector<ClipboardEvent> got;
  auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (auto r = rx.try_receive()) {
      if (auto* e = std::get_if<ClipboardEvent>(&*r)) got.push_back(*e);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return got;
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

  auto [tx, rx] = Broadcast<ClipboardEvent>::channel(16);
  ASSERT_TRUE(spawn_clipboard_watcher(tx).ok());
  EXPECT_EQ(thread_name_of_watcher(), "clipboard-watch");
  EXPECT_TRUE(collect(rx, 1800ms).empty());

  x_set("copied on the computer");
  auto got = collect(rx, 2200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "copied on the computer");
  EXPECT_FALSE(got[0].png.has_value());
  EXPECT_FALSE(got[0].concealed);

  x_set("copied on the computer");
  EXPECT_TRUE(collect(rx, 1600ms).empty());

  x_set("second");
  got = collect(rx, 2200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "second");
}

}  // namespace
}  // namespace ks
