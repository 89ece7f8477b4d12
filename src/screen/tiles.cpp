/*
 * Turns captured or scaled pixels into tile messages. scale_frame converts a BGRX capture to
 * packed RGB, either at full size, by exact 2x2 averaging, or through the triangle resize.
 * find_dirty_tiles hashes every 128-pixel tile of a frame and compares the hashes with those its
 * caller's TileGrid kept from the previous call, so one grid must follow one stream frame after
 * frame. The dirty list then goes to encode_delta_message, or the whole frame goes to
 * encode_keyframe_message; both encode JPEGs and pack them behind a little-endian header.
 */
#include "screen/tiles.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <new>
#include <optional>

#include "screen/resize.hpp"

namespace ks {

namespace {

// The 64-bit FNV-1a offset basis and prime that TileHash uses.
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Rounds up: ceil_div(1000, 128) is 7, plus 1 for the remainder 104, so 8 tiles.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0); }

// The memory is left unfilled because every byte is written afterwards. A request for zero bytes
// still mallocs one byte, so the block is never null, and a failed allocation throws the way new
// would.
PixelBytes uninitialised(std::size_t n) {
  void* block = std::malloc(std::max<std::size_t>(n, 1));
  if (!block) throw std::bad_alloc();
  return PixelBytes(std::unique_ptr<void, FreeDeleter>(block), static_cast<std::uint8_t*>(block), n);
}

// Packs each BGRX row into three bytes per pixel and swaps blue and red. Rows run in parallel and
// are read at the capture stride, so any padding past width x 4 is skipped.
PixelBytes bgrx_to_rgb(const CaptureFrame& f) {
  PixelBytes out = uninitialised(std::size_t{f.width} * 3 * f.height);
  tbb::parallel_for(std::uint32_t{0}, f.height, [&](std::uint32_t y) {
    const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride;
    std::uint8_t* o = out.data() + std::size_t{y} * f.width * 3;
    for (std::uint32_t x = 0; x < f.width; ++x, p += 4, o += 3) {
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
    }
  });
  return out;
}

// FNV-1a in four lanes of 8-byte words, so that the multiplies do not wait on each other.
struct TileHash {
  // Each lane starts from a different basis, so the four lanes stay distinct hashes even when they
  // see equal input.
  std::uint64_t h[4] = {kFnvBasis, kFnvBasis ^ 1, kFnvBasis ^ 2, kFnvBasis ^ 3};

  // Whole 32-byte blocks go one word per lane, leftover 8-byte words go into lane a, and single
  // bytes go into lane b. State carries over between calls, so a tile's rows chain together. A
  // 384-byte tile row (128 RGB pixels) is 12 blocks with nothing left over. The 312-byte last tile
  // of a 1000-pixel row is 9 blocks plus 3 words.
  void add(const std::uint8_t* p, std::size_t n) {
    // In locals, so that the lanes stay in registers.
    std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3];
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      a = (a ^ word(p + i)) * kFnvPrime;
      b = (b ^ word(p + i + 8)) * kFnvPrime;
      c = (c ^ word(p + i + 16)) * kFnvPrime;
      d = (d ^ word(p + i + 24)) * kFnvPrime;
    }
    for (; i + 8 <= n; i += 8) a = (a ^ word(p + i)) * kFnvPrime;
    for (; i < n; ++i) b = (b ^ p[i]) * kFnvPrime;
    h[0] = a, h[1] = b, h[2] = c, h[3] = d;
  }

  // Reads eight bytes without needing alignment, by way of memcpy; the hash therefore depends on
  // the host's byte order.
  static std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host
    return w;
  }

  // Folds the four lanes into one value with further FNV steps, starting from lane a.
  std::uint64_t value() const {
    std::uint64_t out = h[0];
    for (int l = 1; l < 4; ++l) out = (out ^ h[l]) * kFnvPrime;
    return out;
  }
};

// Writes a little-endian 16-bit field; any bits of v above 16 are dropped.
void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// Writes the 10-byte message header: kind 4, the keyframe flag, frame width and height, tile size,
// and record count. Each 16-bit field keeps only the low bits of its value.
void put_header(std::vector<std::uint8_t>& b, bool keyframe, const PixelView& f, std::size_t count) {
  b.push_back(4);
  b.push_back(keyframe ? 1 : 0);
  put16(b, f.width & 0xFFFF);
  put16(b, f.height & 0xFFFF);
  put16(b, kTileSize);
  put16(b, static_cast<std::uint32_t>(count) & 0xFFFF);
}

// Writes an 8-byte record head (column, row, JPEG length), followed by the JPEG bytes themselves.
void put_record(std::vector<std::uint8_t>& b, std::uint16_t col, std::uint16_t row, const JpegBytes& jpeg) {
  put16(b, col);
  put16(b, row);
  put32(b, static_cast<std::uint32_t>(jpeg.size));
  b.insert(b.end(), jpeg.data(), jpeg.data() + jpeg.size);
}

}  // namespace

// An empty geometry needs no bytes. Otherwise the last row needs only its pixels, not a full
// stride: width 10 RGB, stride 30 and height 2 need 30 + 30 = 60 bytes.
bool PixelView::complete() const {
  if (width == 0 || height == 0) return true;
  const std::uint64_t row = std::uint64_t{width} * pixel_bytes();
  return stride >= row && size >= stride * (std::uint64_t{height} - 1) + row;
}

// Checks the capture against its claimed geometry, then picks one path: a target at or above the
// width keeps full size, an exact halving averages 2x2 blocks, and anything else goes through the
// triangle resize.
Result<RgbFrame> scale_frame(const CaptureFrame& f, std::uint32_t t) {
  const std::uint64_t w = f.width, h = f.height, s = f.stride;
  if (s < w * 4) return Error("stride shorter than a row");
  if (f.data.size() < s * h) return Error("frame shorter than its geometry");
  if (t >= w) return RgbFrame{bgrx_to_rgb(f), f.width, f.height};
  const std::uint32_t H = scaled_height(f.width, f.height, t);
  RgbFrame out{uninitialised(std::size_t{t} * 3 * H), t, H};
  // Scaling 1920x1080 to 960 gives H = 540, exactly half in both directions, so each output pixel
  // is the rounded mean of four: 10+11+12+13 = 46, and (46+2)/4 = 12.
  if (w == std::uint64_t{2} * t && h == std::uint64_t{2} * H) {
    tbb::parallel_for(std::uint32_t{0}, H, [&](std::uint32_t y) {
      const std::uint8_t* r0 = f.data.data() + std::size_t{2 * y} * s;
      const std::uint8_t* r1 = r0 + s;
      std::uint8_t* o = out.data.data() + std::size_t{y} * t * 3;
      for (std::uint32_t x = 0; x < t; ++x, r0 += 8, r1 += 8, o += 3) {
        for (int c = 0; c < 3; ++c) {
          // Bytes 2, 1 and 0 of each BGRX pixel are red, green and blue, and the neighbouring
          // pixel starts 4 bytes further on.
          const unsigned sum = r0[2 - c] + r0[6 - c] + r1[2 - c] + r1[6 - c];
          o[c] = static_cast<std::uint8_t>((sum + 2) / 4);
        }
      }
    });
    return out;
  }
  resize_triangle(f.data.data(), f.width, f.height, f.stride, PixelOrder::Bgrx, out.data.data(), t, H);
  return out;
}

std::size_t tile_count(std::uint32_t width, std::uint32_t height) {
  return std::size_t{ceil_div(width, kTileSize)} * ceil_div(height, kTileSize);
}

// A geometry change zeroes the stored hashes and marks every tile dirty. An empty or incomplete
// frame returns no tiles but still records the new size, so the next complete frame at that size
// is compared against zeroed hashes.
DirtyTiles find_dirty_tiles(TileGrid& grid, const PixelView& f) {
  DirtyTiles out;
  const std::uint32_t w = f.width, h = f.height;
  const std::uint32_t cols = ceil_div(w, kTileSize), rows = ceil_div(h, kTileSize);
  out.geometry_changed = w != grid.width || h != grid.height;
  if (out.geometry_changed) {
    grid.width = w;
    grid.height = h;
    grid.hashes.assign(std::size_t{cols} * rows, 0);
  }
  if (w == 0 || h == 0 || !f.complete()) return out;
  std::vector<std::uint64_t> fresh(grid.hashes.size());
  // On the calling thread (waking the pool every round would cost more than the hashing),
  // one whole pixel row after the other so that memory is read in order.
  std::vector<TileHash> band(cols);
  const std::size_t px = f.pixel_bytes(), tile_bytes = std::size_t{kTileSize} * px, row_bytes = std::size_t{w} * px;
  // Works through one band of tile rows at a time: each pixel row in the band adds its slice to
  // the hash of every column.
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::fill(band.begin(), band.end(), TileHash{});
    for (std::uint32_t y = r * kTileSize; y < std::min(h, (r + 1) * kTileSize); ++y) {
      const std::uint8_t* p = f.data + std::size_t{y} * f.stride;
      if (y + 2 < h) {
        // The hardware prefetcher stops at each page: ask for the row after next ahead.
        for (std::size_t at = 0; at < row_bytes; at += 64) __builtin_prefetch(p + 2 * f.stride + at);
      }
      for (std::uint32_t c = 0; c < cols; ++c) {
        const std::size_t at = std::size_t{c} * tile_bytes;
        // The last column may be narrow: at 1000 RGB pixels it gets 3000 - 2688 = 312 bytes.
        band[c].add(p + at, std::min(tile_bytes, row_bytes - at));
      }
    }
    for (std::uint32_t c = 0; c < cols; ++c) fresh[std::size_t{r} * cols + c] = band[c].value();
  }
  // Hashes are stored row-major, so with 8 columns index 10 is column 2, row 1.
  for (std::size_t index = 0; index < fresh.size(); ++index) {
    if (out.geometry_changed || grid.hashes[index] != fresh[index]) {
      out.tiles.push_back({static_cast<std::uint16_t>(index % cols), static_cast<std::uint16_t>(index / cols)});
    }
  }
  // The fresh hashes become the baseline for the next call.
  grid.hashes = std::move(fresh);
  return out;
}

Result<JpegBytes> encode_tile(const PixelView& f, std::uint32_t x, std::uint32_t y, std::uint32_t tw,
                              std::uint32_t th, int quality) {
  // Rejects tiles that reach past the frame, empty tiles and short buffers before compress_jpeg
  // reads at the given stride.
  if (std::uint64_t{x} + tw > f.width || std::uint64_t{y} + th > f.height || !f.complete() || tw == 0 || th == 0) {
    return Error("tile buffer did not match its geometry");
  }
  const std::uint8_t* at = f.data + std::size_t{y} * f.stride + std::size_t{x} * f.pixel_bytes();
  return compress_jpeg(at, tw, th, f.stride, f.bgrx, quality);
}

Result<std::vector<EncodedTile>> encode_tiles(const PixelView& f, const std::vector<TileRef>& tiles,
                                              int quality) {
  // There is one slot per requested tile, filled by index, so the output order matches the input
  // order despite parallel encoding.
  std::vector<EncodedTile> out(tiles.size());
  std::atomic<bool> failed{false};
  std::mutex m;
  std::optional<Error> first;
  tbb::parallel_for(std::size_t{0}, tiles.size(), [&](std::size_t i) {
    // After a failure the remaining tiles are skipped. The flag only gives an early exit; the
    // stored error itself is guarded by the mutex.
    if (failed.load(std::memory_order_relaxed)) return;
    const std::uint32_t x = std::uint32_t{tiles[i].col} * kTileSize, y = std::uint32_t{tiles[i].row} * kTileSize;
    // Edge tiles are clipped to the frame. A tile wholly outside the frame gets zero size and
    // fails in encode_tile.
    const std::uint32_t tw = x < f.width ? std::min(kTileSize, f.width - x) : 0;
    const std::uint32_t th = y < f.height ? std::min(kTileSize, f.height - y) : 0;
    auto jpeg = encode_tile(f, x, y, tw, th, quality);
    if (!jpeg) {
      std::lock_guard lock(m);
      // The exchange lets only the first failing tile store its error.
      if (!failed.exchange(true)) first = std::move(jpeg).error();
      return;
    }
    out[i] = EncodedTile{tiles[i].col, tiles[i].row, std::move(*jpeg)};
  });
  // Any failure discards all the tiles already encoded.
  if (first) return std::move(*first);
  return out;
}

// Builds a message with the keyframe flag cleared and one record per tile, in the order the tiles
// were given.
Result<std::vector<std::uint8_t>> encode_delta_message(const PixelView& f, const std::vector<TileRef>& tiles,
                                                       int quality) {
  auto encoded = encode_tiles(f, tiles, quality);
  if (!encoded) return std::move(encoded).error();
  std::vector<std::uint8_t> b;
  put_header(b, false, f, encoded->size());
  for (const auto& t : *encoded) put_record(b, t.col, t.row, t.jpeg);
  return b;
}

Result<std::vector<std::uint8_t>> encode_keyframe_message(const PixelView& f, int quality) {
  auto jpeg = encode_tile(f, 0, 0, f.width, f.height, quality);
  if (!jpeg) return std::move(jpeg).error();
  std::vector<std::uint8_t> b;
  // The 10 header bytes and the 8-byte record head come before the JPEG bytes.
  b.reserve(18 + jpeg->size);
  put_header(b, true, f, 1);
  put_record(b, 0, 0, *jpeg);
  return b;
}

}  // namespace ks
