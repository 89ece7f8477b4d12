#include "screen/tiles.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "screen/jpeg.hpp"

namespace ks {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0); }

std::vector<std::uint8_t> bgrx_to_rgb(const CaptureFrame& f) {
  std::vector<std::uint8_t> out(std::size_t{f.width} * 3 * f.height);
  std::uint8_t* o = out.data();
  for (std::uint32_t y = 0; y < f.height; ++y) {
    const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride;
    for (std::uint32_t x = 0; x < f.width; ++x, p += 4, o += 3) {
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
    }
  }
  return out;
}

// Bilinear (triangle filter) resize of packed RGB, sampling at pixel centres.
std::vector<std::uint8_t> resize_bilinear(const std::vector<std::uint8_t>& src, std::uint32_t sw,
                                          std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  std::vector<std::uint8_t> out(std::size_t{dw} * 3 * dh);
  const double fx = static_cast<double>(sw) / dw, fy = static_cast<double>(sh) / dh;
  struct Tap {
    std::uint32_t i0, i1;
    float w1;
  };
  auto taps = [](std::uint32_t n, std::uint32_t sn, double f) {
    std::vector<Tap> t(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      double s = std::clamp((i + 0.5) * f - 0.5, 0.0, static_cast<double>(sn - 1));
      auto i0 = static_cast<std::uint32_t>(s);
      t[i] = {i0, std::min(i0 + 1, sn - 1), static_cast<float>(s - i0)};
    }
    return t;
  };
  const auto tx = taps(dw, sw, fx), ty = taps(dh, sh, fy);
  tbb::parallel_for(std::uint32_t{0}, dh, [&](std::uint32_t y) {
    const std::uint8_t* r0 = src.data() + std::size_t{ty[y].i0} * sw * 3;
    const std::uint8_t* r1 = src.data() + std::size_t{ty[y].i1} * sw * 3;
    const float wy = ty[y].w1;
    std::uint8_t* o = out.data() + std::size_t{y} * dw * 3;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::size_t a = std::size_t{tx[x].i0} * 3, b = std::size_t{tx[x].i1} * 3;
      const float wx = tx[x].w1;
      for (int c = 0; c < 3; ++c) {
        float top = r0[a + c] + (r0[b + c] - r0[a + c]) * wx;
        float bot = r1[a + c] + (r1[b + c] - r1[a + c]) * wx;
        o[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(top + (bot - top) * wy + 0.5f, 0.0f, 255.0f));
      }
    }
  });
  return out;
}

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

void put_header(std::vector<std::uint8_t>& b, bool keyframe, const RgbFrame& f, std::size_t count) {
  b.push_back(4);
  b.push_back(keyframe ? 1 : 0);
  put16(b, f.width & 0xFFFF);
  put16(b, f.height & 0xFFFF);
  put16(b, kTileSize);
  put16(b, static_cast<std::uint32_t>(count) & 0xFFFF);
}

void put_record(std::vector<std::uint8_t>& b, std::uint16_t col, std::uint16_t row,
                const std::vector<std::uint8_t>& jpeg) {
  put16(b, col);
  put16(b, row);
  put32(b, static_cast<std::uint32_t>(jpeg.size()));
  b.insert(b.end(), jpeg.begin(), jpeg.end());
}

}  // namespace

Result<RgbFrame> scale_frame(const CaptureFrame& f, std::uint32_t t) {
  const std::uint64_t w = f.width, h = f.height, s = f.stride;
  if (s < w * 4) return Error("stride shorter than a row");
  if (f.data.size() < s * h) return Error("frame shorter than its geometry");
  if (t >= w) return RgbFrame{bgrx_to_rgb(f), f.width, f.height};
  const std::uint32_t H = scaled_height(f.width, f.height, t);
  if (w == std::uint64_t{2} * t && h == std::uint64_t{2} * H) {
    RgbFrame out{std::vector<std::uint8_t>(std::size_t{t} * 3 * H), t, H};
    tbb::parallel_for(std::uint32_t{0}, H, [&](std::uint32_t y) {
      const std::uint8_t* r0 = f.data.data() + std::size_t{2 * y} * s;
      const std::uint8_t* r1 = r0 + s;
      std::uint8_t* o = out.data.data() + std::size_t{y} * t * 3;
      for (std::uint32_t x = 0; x < t; ++x, r0 += 8, r1 += 8, o += 3) {
        for (int c = 0; c < 3; ++c) {
          const unsigned sum = r0[2 - c] + r0[6 - c] + r1[2 - c] + r1[6 - c];
          o[c] = static_cast<std::uint8_t>((sum + 2) / 4);
        }
      }
    });
    return out;
  }
  auto rgb = bgrx_to_rgb(f);
  if (rgb.size() < w * 3 * h) return Error("frame buffer did not match its geometry");
  return RgbFrame{resize_bilinear(rgb, f.width, f.height, t, H), t, H};
}

std::size_t tile_count(std::uint32_t width, std::uint32_t height) {
  return std::size_t{ceil_div(width, kTileSize)} * ceil_div(height, kTileSize);
}

DirtyTiles find_dirty_tiles(TileGrid& grid, const RgbFrame& f) {
  DirtyTiles out;
  const std::uint32_t w = f.width, h = f.height;
  const std::uint32_t cols = ceil_div(w, kTileSize), rows = ceil_div(h, kTileSize);
  out.geometry_changed = w != grid.width || h != grid.height;
  if (out.geometry_changed) {
    grid.width = w;
    grid.height = h;
    grid.hashes.assign(std::size_t{cols} * rows, 0);
  }
  if (w == 0 || h == 0) return out;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t th = std::min(kTileSize, h - r * kTileSize);
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::size_t row_bytes = std::size_t{std::min(kTileSize, w - c * kTileSize)} * 3;
      std::uint64_t hash = kFnvBasis;
      for (std::uint32_t y = r * kTileSize; y < r * kTileSize + th; ++y) {
        const std::uint8_t* p = f.data.data() + (std::size_t{y} * w + std::size_t{c} * kTileSize) * 3;
        std::size_t i = 0;
        for (; i + 8 <= row_bytes; i += 8) {
          std::uint64_t word;
          std::memcpy(&word, p + i, 8);  // little-endian host
          hash = (hash ^ word) * kFnvPrime;
        }
        for (; i < row_bytes; ++i) hash = (hash ^ p[i]) * kFnvPrime;
      }
      const std::size_t index = std::size_t{r} * cols + c;
      if (out.geometry_changed || grid.hashes[index] != hash) {
        out.tiles.push_back({static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(r)});
      }
      grid.hashes[index] = hash;
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_tile(const RgbFrame& f, std::uint32_t x, std::uint32_t y,
                                              std::uint32_t tw, std::uint32_t th, int quality) {
  const std::uint64_t need = std::uint64_t{tw} * 3 * th;
  if (std::uint64_t{x} + tw > f.width || std::uint64_t{y} + th > f.height ||
      f.data.size() < std::uint64_t{f.width} * 3 * f.height || need == 0) {
    return Error("tile buffer did not match its geometry");
  }
  std::vector<std::uint8_t> tile(need);
  for (std::uint32_t r = 0; r < th; ++r) {
    std::memcpy(tile.data() + std::size_t{r} * tw * 3,
                f.data.data() + (std::size_t{y + r} * f.width + x) * 3, std::size_t{tw} * 3);
  }
  return encode_rgb_jpeg(tile.data(), tw, th, quality);
}

Result<std::vector<EncodedTile>> encode_tiles(const RgbFrame& f, const std::vector<TileRef>& tiles,
                                              int quality) {
  std::vector<EncodedTile> out(tiles.size());
  std::atomic<bool> failed{false};
  std::mutex m;
  std::optional<Error> first;
  tbb::parallel_for(std::size_t{0}, tiles.size(), [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    const std::uint32_t x = std::uint32_t{tiles[i].col} * kTileSize, y = std::uint32_t{tiles[i].row} * kTileSize;
    const std::uint32_t tw = x < f.width ? std::min(kTileSize, f.width - x) : 0;
    const std::uint32_t th = y < f.height ? std::min(kTileSize, f.height - y) : 0;
    auto jpeg = encode_tile(f, x, y, tw, th, quality);
    if (!jpeg) {
      std::lock_guard lock(m);
      if (!failed.exchange(true)) first = std::move(jpeg).error();
      return;
    }
    out[i] = EncodedTile{tiles[i].col, tiles[i].row, std::move(*jpeg)};
  });
  if (first) return std::move(*first);
  return out;
}

Result<std::vector<std::uint8_t>> encode_delta_message(const RgbFrame& f, const std::vector<TileRef>& tiles,
                                                       int quality) {
  auto encoded = encode_tiles(f, tiles, quality);
  if (!encoded) return std::move(encoded).error();
  std::vector<std::uint8_t> b;
  put_header(b, false, f, encoded->size());
  for (const auto& t : *encoded) put_record(b, t.col, t.row, t.jpeg);
  return b;
}

Result<std::vector<std::uint8_t>> encode_keyframe_message(const RgbFrame& f, int quality) {
  auto jpeg = encode_tile(f, 0, 0, f.width, f.height, quality);
  if (!jpeg) return std::move(jpeg).error();
  std::vector<std::uint8_t> b;
  put_header(b, true, f, 1);
  put_record(b, 0, 0, *jpeg);
  return b;
}

}  // namespace ks
