#pragma once
// What a test of the watcher needs: the real xclip to change the clipboard, and the
// messages the watcher published.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/watcher.hpp"
#include "linux/process.hpp"
#include "protocol/base64.hpp"

namespace ks::testing {

using namespace std::chrono_literals;

inline void x_set(std::string_view data, const char* type = "UTF8_STRING") {
  proc::RunOptions o;
  o.input = data;
  auto r = proc::run({"/usr/bin/xclip", "-selection", "clipboard", "-t", type}, o);
  ASSERT_TRUE(r.ok() && r->status.success());
}

// The message for a text change, as the phone gets it.
inline std::string text_message(const std::string& text) {
  return R"({"t":"clipboard","text":")" + text + R"(","concealed":false})";
}

// The image of a message, decoded from its base64.
inline std::optional<std::vector<std::uint8_t>> image_of(const std::string& message) {
  const std::string key = R"("png_base64":")";
  const auto at = message.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  auto png = base64_decode(message.substr(from, message.find('"', from) - from));
  if (!png) return std::nullopt;
  return std::move(*png);
}

// Everything the receiver got within `span`.
inline std::vector<std::string> collect(BroadcastReceiver<SharedMessage>& rx, std::chrono::milliseconds span) {
  std::vector<std::string> got;
  auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (auto r = rx.try_receive()) {
      if (auto* e = std::get_if<SharedMessage>(&*r)) got.push_back(**e);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return got;
}

// Waits up to `deadline` for a first message (a slow build may take long over a big image), then
// everything within `after` more.
inline std::vector<std::string> collect_first(BroadcastReceiver<SharedMessage>& rx, std::chrono::milliseconds deadline,
                                              std::chrono::milliseconds after) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::string> got;
  while (got.empty() && std::chrono::steady_clock::now() < until) got = collect(rx, 100ms);
  if (got.empty()) return got;
  for (auto& more : collect(rx, after)) got.push_back(std::move(more));
  return got;
}

}  // namespace ks::testing
