#include "screen/resize.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ks {

namespace {

// Weights in 1/16384ths; each destination sample's weights add up to exactly that, so a
// flat area stays flat.
constexpr int kWeightBits = 14;
// The first pass keeps 8 bits below the integer so the second rounds only once.
constexpr int kRowShift = kWeightBits - 8;
constexpr int kColumnShift = kWeightBits + 8;

// For one axis: which source samples feed each destination sample, and how much.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `width` per destination sample
  std::size_t width = 0;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  const double ratio = double(src) / double(dst);
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle reaches one source pixel, widened when shrinking
  Taps t;
  t.width = std::size_t(std::ceil(support * 2)) + 2;
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(std::size_t(dst) * t.width, 0);
  std::vector<double> v(t.width);
  for (std::uint32_t o = 0; o < dst; ++o) {
    double centre = (o + 0.5) * ratio;
    auto left = std::clamp<std::int64_t>(std::int64_t(std::floor(centre - support)), 0, src - 1);
    auto right = std::clamp<std::int64_t>(std::int64_t(std::ceil(centre + support)), left + 1, src);
    right = std::min<std::int64_t>(right, left + std::int64_t(t.width));
    centre -= 0.5;
    const auto n = std::size_t(right - left);
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      v[k] = std::max(0.0, 1.0 - std::abs((double(left) + double(k) - centre) / scale));
      sum += v[k];
    }
    std::int32_t* w = &t.weights[std::size_t(o) * t.width];
    if (sum <= 0) {
      v[0] = sum = 1;  // nothing in reach: the nearest pixel
    }
    std::int32_t total = 0;
    std::size_t biggest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = std::int32_t(std::lround(v[k] / sum * (1 << kWeightBits)));
      total += w[k];
      if (w[k] > w[biggest]) biggest = k;
    }
    w[biggest] += (1 << kWeightBits) - total;
    t.first[o] = std::uint32_t(left);
    t.count[o] = std::uint32_t(n);
  }
  return t;
}

// Per output row: the column pass over whole source rows (contiguous, so it vectorises),
// then the row pass over that one row; nothing larger than a row is kept.
template <std::size_t In, std::size_t Out, bool Swap>
void resize_as(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
               std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh) {
  const Taps tx = make_taps(sw, dw), ty = make_taps(sh, dh);
  const std::size_t src_len = std::size_t(sw) * In;
  tbb::parallel_for(std::uint32_t{0}, dh, [&](std::uint32_t y) {
    thread_local std::vector<std::int32_t> column;
    column.assign(src_len, 0);
    std::int32_t* col = column.data();
    const std::int32_t* wy = &ty.weights[std::size_t(y) * ty.width];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const std::uint8_t* r = src + (std::size_t(ty.first[y]) + k) * stride;
      const std::int32_t wk = wy[k];
      for (std::size_t i = 0; i < src_len; ++i) col[i] += wk * r[i];
    }
    for (std::size_t i = 0; i < src_len; ++i) col[i] = (col[i] + (1 << (kRowShift - 1))) >> kRowShift;
    std::uint8_t* o = dst + std::size_t(y) * dw * Out;
    for (std::uint32_t x = 0; x < dw; ++x, o += Out) {
      const std::int32_t* w = &tx.weights[std::size_t(x) * tx.width];
      const std::int32_t* p = col + std::size_t(tx.first[x]) * In;
      std::int32_t acc[Out];
      for (std::size_t c = 0; c < Out; ++c) acc[c] = 1 << (kColumnShift - 1);
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += In)
        for (std::size_t c = 0; c < Out; ++c) acc[c] += w[k] * p[Swap && c < 3 ? 2 - c : c];
      for (std::size_t c = 0; c < Out; ++c) o[c] = std::uint8_t(std::min(acc[c] >> kColumnShift, 255));
    }
  });
}

}  // namespace

std::size_t resized_channels(PixelOrder order) { return order == PixelOrder::Rgba ? 4 : 3; }

void resize_triangle(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t src_stride,
                     PixelOrder order, std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh) {
  switch (order) {
    case PixelOrder::Rgb: return resize_as<3, 3, false>(src, sw, sh, src_stride, dst, dw, dh);
    case PixelOrder::Rgba: return resize_as<4, 4, false>(src, sw, sh, src_stride, dst, dw, dh);
    case PixelOrder::Bgrx: return resize_as<4, 3, true>(src, sw, sh, src_stride, dst, dw, dh);
  }
}

}  // namespace ks
