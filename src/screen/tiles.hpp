#pragma once
// Scaling captures to RGB, the 128-pixel tile grid with its change hashes, and the
// tile messages of kind 4 that tile-mode phones receive.

#include <cstdint>
#include <utility>
#include <vector>

#include "error.hpp"
#include "screen/x11_capture.hpp"

namespace ks {

inline constexpr std::uint32_t kTileSize = 128;

struct RgbFrame {
  std::vector<std::uint8_t> data;  // red, green, blue; rows of width x 3 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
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
  std::vector<std::uint8_t> jpeg;
};

struct DirtyTiles {
  std::vector<TileRef> tiles;
  bool geometry_changed = false;
};

Result<RgbFrame> scale_frame(const CaptureFrame& frame, std::uint32_t target_width);
DirtyTiles find_dirty_tiles(TileGrid& grid, const RgbFrame& frame);
std::size_t tile_count(std::uint32_t width, std::uint32_t height);
Result<std::vector<std::uint8_t>> encode_tile(const RgbFrame& frame, std::uint32_t x, std::uint32_t y,
                                              std::uint32_t width, std::uint32_t height, int quality);
Result<std::vector<EncodedTile>> encode_tiles(const RgbFrame& frame, const std::vector<TileRef>& tiles,
                                              int quality);
Result<std::vector<std::uint8_t>> encode_delta_message(const RgbFrame& frame, const std::vector<TileRef>& tiles,
                                                       int quality);
Result<std::vector<std::uint8_t>> encode_keyframe_message(const RgbFrame& frame, int quality);

}  // namespace ks
