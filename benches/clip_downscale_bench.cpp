// The cost of turning a clipboard image into what the phone gets: decode,
// triangle resize to 1400 px wide, PNG encode.
#include <benchmark/benchmark.h>

#include "clipboard/clipboard.hpp"
#include "clipboard/image.hpp"

namespace {

ks::clip::Image photo_like(std::uint32_t w, std::uint32_t h) {
  ks::clip::Image img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Smooth gradients with a little noise, like a screenshot of a photo.
    img.pixels[i] = std::uint8_t((i / 3 % w) * 200 / w + (seed >> 28));
  }
  return img;
}

void BM_DownscalePng3000x2000(benchmark::State& state) {
  auto png = ks::clip::encode_png(photo_like(3000, 2000)).value();
  for (auto _ : state) benchmark::DoNotOptimize(ks::downscale_png(png, 1400));
}
BENCHMARK(BM_DownscalePng3000x2000)->Unit(benchmark::kMillisecond);

void BM_ResizeTriangle3000x2000To1400(benchmark::State& state) {
  auto img = photo_like(3000, 2000);
  for (auto _ : state) benchmark::DoNotOptimize(ks::clip::resize_triangle(img, 1400, 933));
}
BENCHMARK(BM_ResizeTriangle3000x2000To1400)->Unit(benchmark::kMillisecond);

void BM_ReencodeNarrowPng1000x500(benchmark::State& state) {
  auto png = ks::clip::encode_png(photo_like(1000, 500)).value();
  for (auto _ : state) benchmark::DoNotOptimize(ks::downscale_png(png, 1400));
}
BENCHMARK(BM_ReencodeNarrowPng1000x500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
