#pragma once
// Scaling captures to RGB, the 128-pixel tile grid with its change hashes, and the
// tile messages of kind 4 that tile-mode phones receive.

#include <cstdint>
#include <utility>
#include <vector>

#include "error.hpp"
#include "screen/jpeg.hpp"
#include "screen/x11_capture.hpp"

namespace ks {

inline constexpr std::uint32_t kTileSize = 128;

struct RgbFrame {
  PixelBytes data;  // red, green, blue; rows of width x 3 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Pixels to hash or encode where they lie: a scaled frame, or the capture itself when
// the stream is not scaled.
struct PixelView {
  PixelView(const RgbFrame& f)  // NOLINT: implicit, either kind of frame will do
      : data(f.data.data()), size(f.data.size()), stride(std::size_t{f.width} * 3), width(f.width),
        height(f.height) {}
  PixelView(const CaptureFrame& f)  // NOLINT
      : data(f.data.data()), size(f.data.size()), stride(f.stride), width(f.width), height(f.height),
        bgrx(true) {}
  std::size_t pixel_bytes() const { return bgrx ? 4 : 3; }
  // Whether the buffer holds every row of the geometry.
  bool complete() const;

  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgrx = false;
};

struct TileGrid {
  std::vector<std::uint64_t> hashes;  // row-major
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TileRef {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  bool operator==(const TileRef&) const = default;
};

struct EncodedTile {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  JpegBytes jpeg;
};

struct DirtyTiles {
  std::vector<TileRef> tiles;
  bool geometry_changed = false;
};

Result<RgbFrame> scale_frame(const CaptureFrame& frame, std::uint32_t target_width);
// Hashes every tile and names those whose hash changed since the last call.
DirtyTiles find_dirty_tiles(TileGrid& grid, const PixelView& frame);
std::size_t tile_count(std::uint32_t width, std::uint32_t height);
Result<JpegBytes> encode_tile(const PixelView& frame, std::uint32_t x, std::uint32_t y,
                                              std::uint32_t width, std::uint32_t height, int quality);
Result<std::vector<EncodedTile>> encode_tiles(const PixelView& frame, const std::vector<TileRef>& tiles,
                                              int quality);
Result<std::vector<std::uint8_t>> encode_delta_message(const PixelView& frame, const std::vector<TileRef>& tiles,
                                                       int quality);
Result<std::vector<std::uint8_t>> encode_keyframe_message(const PixelView& frame, int quality);

}  // namespace ks
