// The screen stream's work per round on a private 1920x1080 Xvfb: the capture alone, a
// static round (capture + sample hash), a static round that looks at every tile, a tile round with one changed box (capture,
// conversion, tile hashes, delta JPEGs on the pool), a keyframe, and a frame-mode
// round (capture, scale to 1100, pointer arrow, JPEG). Each reports frames per second
// and the whole process's CPU time per frame (the pool's workers included); the X
// server's own work is not in that figure.
#include <time.h>

#include <cstdlib>
#include <optional>

#include <benchmark/benchmark.h>

#include "../tests/screen/screen_xvfb.hpp"
#include "screen/capture_thread.hpp"
#include "screen/jpeg.hpp"
#include "screen/pointer_arrow.hpp"
#include "screen/tiles.hpp"
#include "screen/x11_capture.hpp"

namespace {

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Screen {
  Screen() : painter(xvfb.display()) {
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Something like a desktop: bands of colour and many small boxes, so JPEGs have work to do.
    for (int y = 0; y < 1080; y += 40) painter.fill(0, y, 1920, 40, (0x203040 + static_cast<std::uint32_t>(y) * 0x10203) & 0xFFFFFF);
    for (int i = 0; i < 600; ++i) painter.fill((i * 97) % 1900, (i * 61) % 1060, 17 + i % 40, 9 + i % 23, (0x9F3A10u * static_cast<std::uint32_t>(i)) & 0xFFFFFF);
    auto c = ks::connect_x11_capture();
    if (!c) throw std::runtime_error(c.error().full());
    capturer.emplace(std::move(*c));
  }
  ks::CaptureFrame grab() {
    auto f = ks::capture_frame(*capturer);
    if (!f) throw std::runtime_error(f.error().full());
    return std::move(*f);
  }
  ks::testing::ScreenXvfb xvfb;
  ks::testing::RootPainter painter;
  std::optional<ks::ScreenCapturer> capturer;
};

Screen& screen() {
  static Screen s;
  return s;
}

// Runs `round` per iteration and reports frames per second and CPU per frame.
template <class F>
void measure(benchmark::State& state, F round) {
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) round(state);
  const double cpu = process_cpu_seconds() - cpu0;
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = cpu * 1e3 / static_cast<double>(state.iterations());
}

void BM_Capture(benchmark::State& state) {
  auto& s = screen();
  measure(state, [&](benchmark::State&) { benchmark::DoNotOptimize(s.grab().data.data()); });
}

void BM_StaticRound(benchmark::State& state) {
  auto& s = screen();
  measure(state, [&](benchmark::State&) { benchmark::DoNotOptimize(ks::sample_hash(s.grab().data)); });
}

// What every 8th round of a static tile stream costs: the capture and every tile's hash.
void BM_TileRoundFullLookUnchanged(benchmark::State& state) {
  auto& s = screen();
  ks::TileGrid grid;
  (void)ks::find_dirty_tiles(grid, *ks::scale_frame(s.grab(), 1920));
  measure(state, [&](benchmark::State&) {
    auto scaled = ks::scale_frame(s.grab(), 1920);
    benchmark::DoNotOptimize(ks::find_dirty_tiles(grid, *scaled).tiles.size());
  });
}

void BM_TileRoundWithOneChangedBox(benchmark::State& state) {
  auto& s = screen();
  ks::TileGrid grid;
  (void)ks::find_dirty_tiles(grid, *ks::scale_frame(s.grab(), 1920));
  std::uint32_t n = 0;
  std::size_t tiles = 0, bytes = 0;
  measure(state, [&](benchmark::State& st) {
    st.PauseTiming();
    s.painter.fill(static_cast<int>(100 + (n * 131) % 1500), static_cast<int>(100 + (n * 71) % 800), 200, 100,
                   0x00A0F0 + n);
    ++n;
    st.ResumeTiming();
    auto cap = s.grab();
    auto scaled = ks::scale_frame(cap, 1920);
    auto dirty = ks::find_dirty_tiles(grid, *scaled);
    auto msg = ks::encode_delta_message(*scaled, dirty.tiles, 70);
    tiles += dirty.tiles.size();
    bytes += msg->size();
  });
  state.counters["tiles_per_delta"] = static_cast<double>(tiles) / static_cast<double>(state.iterations());
  state.counters["delta_kib"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
}

void BM_Keyframe(benchmark::State& state) {
  auto& s = screen();
  std::size_t bytes = 0;
  measure(state, [&](benchmark::State&) {
    auto scaled = ks::scale_frame(s.grab(), 1920);
    bytes += ks::encode_keyframe_message(*scaled, 70)->size();
  });
  state.counters["keyframe_kib"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
}

void BM_FrameModeRound(benchmark::State& state) {
  auto& s = screen();
  std::size_t bytes = 0;
  measure(state, [&](benchmark::State&) {
    auto cap = s.grab();
    auto scaled = ks::scale_frame(cap, 1100);
    ks::draw_pointer_arrow(*scaled, cap.width, 700, 400);
    bytes += ks::encode_rgb_jpeg(scaled->data.data(), scaled->width, scaled->height, 55)->size();
  });
  state.counters["frame_kib"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StaticRound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileRoundFullLookUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileRoundWithOneChangedBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Keyframe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameModeRound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
