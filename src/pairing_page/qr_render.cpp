#include <fmt/format.h>

#include "pairing_page/qr_code.hpp"

namespace ks::pairing_page {

namespace {
constexpr int kQuiet = 4;
}

std::string render_qr_svg(std::string_view text) {
  auto grid = encode_qr(text);
  if (!grid.ok()) return "<p>could not build the code</p>";
  const int n = grid->size;
  int unit = (260 + (n + 2 * kQuiet) - 1) / (n + 2 * kQuiet);
  if (unit == 0) unit = 1;
  const int side = (n + 2 * kQuiet) * unit;

  // No XML declaration: the image goes inside an HTML page.
  std::string svg;
  fmt::format_to(std::back_inserter(svg),
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
                 "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
                 "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
                 "<path fill=\"#171514\" d=\"",
                 side);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if (!grid->is_dark(row, col)) continue;
      int x = (col + kQuiet) * unit, y = (row + kQuiet) * unit;
      fmt::format_to(std::back_inserter(svg), "M{0} {1}h{2}v{2}H{0}V{1}", x, y, unit);
    }
  }
  svg += "\"/></svg>";
  return svg;
}

Result<std::string> render_qr_text(std::string_view text) {
  auto grid = encode_qr(text);
  if (!grid.ok()) return std::move(grid).error();
  const int n = grid->size;
  const int side = n + 2 * kQuiet;
  // Light is a module outside the symbol (quiet zone) or a light one inside it; the
  // half row below the last one counts as dark.
  auto light = [&](int r, int c) {
    if (r >= side) return false;
    int row = r - kQuiet, col = c - kQuiet;
    if (row < 0 || col < 0 || row >= n || col >= n) return true;
    return !grid->is_dark(row, col);
  };
  std::string out;
  for (int r = 0; r < side; r += 2) {
    if (r) out += '\n';
    for (int c = 0; c < side; ++c) {
      bool top = light(r, c), bottom = light(r + 1, c);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
  }
  return out;
}

}  // namespace ks::pairing_page
