#include "clipboard/image.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ks::clip {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};

bool too_large(std::uint64_t w, std::uint64_t h) { return w == 0 || h == 0 || w * h > kMaxImagePixels; }

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  if (too_large(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  // Keep transparency only where the file has some.
  bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Image image{png.width, png.height, alpha ? 4u : 3u, {}};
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
  if (tjDecompressHeader3(tj, data, size, &w, &h, &subsamp, &colorspace) == 0 && !too_large(w, h)) {
    Image image{std::uint32_t(w), std::uint32_t(h), 3, {}};
    image.pixels.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, data, size, image.pixels.data(), w, 0, h, TJPF_RGB, 0) == 0) out = std::move(image);
  }
  tjDestroy(tj);
  return out;
}

// For one axis: which source samples feed each destination sample, and how much.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `width` per destination sample
  std::size_t width = 0;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  double ratio = double(src) / double(dst);
  double scale = std::max(1.0, ratio);
  double support = scale;  // the triangle reaches one source pixel, widened when shrinking
  Taps t;
  t.width = std::size_t(std::ceil(support * 2)) + 2;
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(std::size_t(dst) * t.width, 0.0f);
  for (std::uint32_t o = 0; o < dst; ++o) {
    double centre = (o + 0.5) * ratio;
    auto left = std::clamp<std::int64_t>(std::int64_t(std::floor(centre - support)), 0, src - 1);
    auto right = std::clamp<std::int64_t>(std::int64_t(std::ceil(centre + support)), left + 1, src);
    right = std::min<std::int64_t>(right, left + std::int64_t(t.width));
    centre -= 0.5;
    float* w = &t.weights[std::size_t(o) * t.width];
    double sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      double v = std::max(0.0, 1.0 - std::abs((double(i) - centre) / scale));
      w[i - left] = float(v);
      sum += v;
    }
    if (sum > 0)
      for (std::int64_t i = 0; i < right - left; ++i) w[i] = float(w[i] / sum);
    t.first[o] = std::uint32_t(left);
    t.count[o] = std::uint32_t(right - left);
  }
  return t;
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
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<std::uint8_t> out(size);
  bool ok = png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr) != 0;
  png_image_free(&png);
  if (!ok) return std::nullopt;
  out.resize(size);
  return out;
}

Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t ch = image.channels;
  const Taps tx = make_taps(image.width, width);
  const Taps ty = make_taps(image.height, height);

  // Rows first (the width usually shrinks most), kept in floats so the
  // second pass does not round twice.
  std::vector<float> rows(std::size_t(width) * image.height * ch);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = &image.pixels[std::size_t(y) * image.width * ch];
    float* dst = &rows[std::size_t(y) * width * ch];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &tx.weights[std::size_t(x) * tx.width];
      const std::uint8_t* s = src + std::size_t(tx.first[x]) * ch;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < tx.count[x]; ++k)
        for (std::size_t c = 0; c < ch; ++c) acc[c] += w[k] * s[k * ch + c];
      std::copy_n(acc, ch, dst + std::size_t(x) * ch);
    }
  }

  Image out{width, height, image.channels, std::vector<std::uint8_t>(std::size_t(width) * height * ch)};
  const std::size_t row_len = std::size_t(width) * ch;
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &ty.weights[std::size_t(y) * ty.width];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* src = &rows[(std::size_t(ty.first[y]) + k) * row_len];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += w[k] * src[i];
    }
    std::uint8_t* dst = &out.pixels[std::size_t(y) * row_len];
    for (std::size_t i = 0; i < row_len; ++i) dst[i] = std::uint8_t(std::clamp(std::lround(acc[i]), 0l, 255l));
  }
  return out;
}

}  // namespace ks::clip
