/*
 * Decodes clipboard images from PNG or JPEG bytes, chosen by their leading magic bytes, into
 * unpadded 8-bit RGB or RGBA buffers. It resizes them through the shared triangle resampler and
 * encodes them back to PNG with libpng's simplified API. Both decoders check the header's
 * dimensions before allocating any pixel memory.
 */
#include "clipboard/image.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "screen/resize.hpp"

namespace ks::clip {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};

// Zero sides are refused as well. The product is taken in 64 bits, so 60000 x 60000 = 3.6e9 is
// caught rather than wrapping around.
bool too_large(std::uint64_t w, std::uint64_t h) { return w == 0 || h == 0 || w * h > kMaxImagePixels; }

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  // Only the header has been read at this point, so an oversize image is refused before any pixel
  // buffer exists.
  if (too_large(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  // Keep transparency only where the file has some.
  bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Image image{png.width, png.height, alpha ? 4u : 3u, {}};
  // PNG_IMAGE_SIZE follows the format just set, giving width x height x 3 or 4 bytes; the row
  // stride of 0 in finish_read means rows without padding.
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  bool ok = png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) != 0;
  png_image_free(&png);
  if (!ok) return std::nullopt;
  return image;
}

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  auto size = static_cast<unsigned long>(bytes.size());
  std::optional<Image> out;
  // Decompression runs only when the header parses and passes the size check; tjDestroy runs on
  // every path.
  if (tjDecompressHeader3(tj, data, size, &w, &h, &subsamp, &colorspace) == 0 && !too_large(w, h)) {
    Image image{std::uint32_t(w), std::uint32_t(h), 3, {}};
    image.pixels.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, data, size, image.pixels.data(), w, 0, h, TJPF_RGB, 0) == 0) out = std::move(image);
  }
  tjDestroy(tj);
  return out;
}

}  // namespace

std::optional<Image> decode_image(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, kPngMagic)) return decode_png(bytes);
  if (starts_with(bytes, kJpegMagic)) return decode_jpeg(bytes);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // The buffer is sized for the worst case, then shrunk to the length libpng reports as written.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<std::uint8_t> out(size);
  bool ok = png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr) != 0;
  png_image_free(&png);
  if (!ok) return std::nullopt;
  out.resize(size);
  return out;
}

Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height) {
  const PixelOrder order = image.channels == 4 ? PixelOrder::Rgba : PixelOrder::Rgb;
  Image out{width, height, image.channels, std::vector<std::uint8_t>(std::size_t(width) * height * image.channels)};
  // The source stride is width x channels, which matches Image's unpadded rows.
  ks::resize_triangle(image.pixels.data(), image.width, image.height, std::size_t(image.width) * image.channels,
                      order, out.pixels.data(), width, height);
  return out;
}

}  // namespace ks::clip
