#pragma once
// The "screen-capture" thread: one capture per round serves frame and tile mode.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "screen/hub.hpp"

namespace ks {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether a round at `now` is due after one at `last` for the wanted rate.
bool frame_due(SteadyTime now, std::optional<SteadyTime> last, std::uint32_t fps);

// FNV-1a over about 4096 evenly spaced bytes.
std::uint64_t sample_hash(std::span<const std::uint8_t> data);

// The thread body; returns when nobody watches or no capturer could be opened.
void stream_screen(std::shared_ptr<ScreenHub> hub);

// Starts stream_screen on a detached thread named "screen-capture".
bool start_capture_thread(std::shared_ptr<ScreenHub> hub);

}  // namespace ks
