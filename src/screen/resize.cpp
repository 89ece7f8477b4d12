#include "screen/resize.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ks {

namespace {

// Weights in 1/16384ths; each destination sample's weights add up to exactly that, so a
// flat area stays flat.
constexpr int kWeightBits = 14;
// The row pass keeps 8 bits below the integer so the column pass rounds only once.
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

template <std::size_t In, std::size_t Out, bool Swap>
void resize_as(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
               std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh) {
  const Taps tx = make_taps(sw, dw), ty = make_taps(sh, dh);
  const std::size_t row_len = std::size_t(dw) * Out;
  // Only the source rows some output row reads go through the row pass.
  const std::uint32_t lo = ty.first.front(), hi = ty.first.back() + ty.count.back();
  std::unique_ptr<std::uint16_t[]> rows(new std::uint16_t[row_len * (hi - lo)]);
  tbb::parallel_for(lo, hi, [&](std::uint32_t y) {
    const std::uint8_t* s = src + std::size_t(y) * stride;
    std::uint16_t* o = rows.get() + std::size_t(y - lo) * row_len;
    for (std::uint32_t x = 0; x < dw; ++x, o += Out) {
      const std::int32_t* w = &tx.weights[std::size_t(x) * tx.width];
      const std::uint8_t* p = s + std::size_t(tx.first[x]) * In;
      std::int32_t acc[Out] = {};
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += In)
        for (std::size_t c = 0; c < Out; ++c) acc[c] += w[k] * p[Swap && c < 3 ? 2 - c : c];
      for (std::size_t c = 0; c < Out; ++c) o[c] = std::uint16_t((acc[c] + (1 << (kRowShift - 1))) >> kRowShift);
    }
  });
  tbb::parallel_for(std::uint32_t{0}, dh, [&](std::uint32_t y) {
    thread_local std::vector<std::int32_t> acc;
    acc.assign(row_len, 1 << (kColumnShift - 1));
    const std::int32_t* w = &ty.weights[std::size_t(y) * ty.width];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const std::uint16_t* r = rows.get() + (std::size_t(ty.first[y]) + k - lo) * row_len;
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += wk * r[i];
    }
    std::uint8_t* o = dst + std::size_t(y) * row_len;
    for (std::size_t i = 0; i < row_len; ++i) o[i] = std::uint8_t(std::min(acc[i] >> kColumnShift, 255));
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
