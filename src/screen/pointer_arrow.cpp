/*
 * Draws an arrow pointer into an RGB frame. The arrow is a fixed polygon scaled by s, and each
 * pixel near it is sampled at 16 points. A pixel is blended toward a dark outline colour by the
 * share of points in the outline band, then toward white by the share inside the polygon.
 */
#include "screen/pointer_arrow.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ks {

namespace {

struct Pt {
  double x, y;
};

constexpr std::array<Pt, 7> kArrow{{{0, 0}, {0, 16.2}, {4.0, 12.4}, {6.6, 18.6}, {9.0, 17.6}, {6.4, 11.6}, {11.4, 11.6}}};

bool inside(double u, double v) {
  bool in = false;
  for (std::size_t i = 0, j = kArrow.size() - 1; i < kArrow.size(); j = i++) {
    const Pt a = kArrow[i], b = kArrow[j];
    // Even-odd ray cast: each edge crossing the horizontal line at v to the right of u flips the
    // result.
    if ((a.y > v) != (b.y > v) && u < (b.x - a.x) * (v - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

double outline_distance(double u, double v) {
  double best = 1e300;
  for (std::size_t i = 0; i < kArrow.size(); ++i) {
    const Pt a = kArrow[i], b = kArrow[(i + 1) % kArrow.size()];
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    // Projects onto each edge clamped to its ends; a zero-length edge uses its first point.
    const double t = len2 > 0 ? std::clamp(((u - a.x) * dx + (v - a.y) * dy) / len2, 0.0, 1.0) : 0.0;
    best = std::min(best, std::hypot(u - (a.x + t * dx), v - (a.y + t * dy)));
  }
  return best;
}

std::uint32_t bound(double v, std::uint32_t limit) {
  // Negative and NaN values give 0, since the comparison is false for NaN.
  if (!(v > 0)) return 0;
  return v >= limit ? limit : static_cast<std::uint32_t>(v);
}

void blend(std::uint8_t* px, int count, float target) {
  // 16 of 16 samples blend fully, and 8 blend halfway.
  const float a = std::min(1.0f, static_cast<float>(count) / 16.0f);
  for (int c = 0; c < 3; ++c) {
    px[c] = static_cast<std::uint8_t>(std::clamp(px[c] * (1 - a) + target * a, 0.0f, 255.0f));
  }
}

}  // namespace

void draw_pointer_arrow(RgbFrame& f, std::uint32_t capture_width, std::int64_t px, std::int64_t py) {
  const std::uint32_t W = f.width, H = f.height;
  // r maps capture pixels to frame pixels: a 1920 capture drawn at 960 gives 0.5.
  const double r = static_cast<double>(W) / std::max<std::uint32_t>(capture_width, 1);
  const double ox = static_cast<double>(px) * r, oy = static_cast<double>(py) * r;
  // s is at least 1.05 times r and at least height*0.028/19, so a 1080-high frame gets at least
  // 1.59, then the result is clamped to 1..6.
  const double s1 = r * 1.05, s2 = H * 0.028 / 19;
  double s = std::isnan(s1) ? s2 : std::isnan(s2) ? s1 : std::max(s1, s2);
  s = std::clamp(s, 1.0, 6.0);
  // m pads the box by the 1.15-unit outline band plus a pixel; the box spans 12 by 19 units from
  // the tip.
  const double m = 1.15 * s + 1;
  const std::uint32_t x0 = bound(std::floor(ox - m), W), x1 = bound(std::ceil(ox + 12 * s + m), W);
  const std::uint32_t y0 = bound(std::floor(oy - m), H), y1 = bound(std::ceil(oy + 19 * s + m), H);
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      int fill = 0, edge = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          const double u = (x + (i + 0.5) * 0.25 - ox) / s, v = (y + (j + 0.5) * 0.25 - oy) / s;
          if (inside(u, v)) {
            ++fill;
            ++edge;
          } else if (outline_distance(u, v) <= 1.15) {
            ++edge;
          }
        }
      }
      // Pixels are 3 bytes and rows exactly W*3 apart, which frame_step checks against the buffer
      // size before calling.
      std::uint8_t* p = f.data.data() + (std::size_t{y} * W + x) * 3;
      if (edge > 0) blend(p, edge, 24);
      // Outline first, then fill: inside samples also count as edge, so pixels fully inside end
      // white.
      if (fill > 0) blend(p, fill, 255);
    }
  }
}

}  // namespace ks
