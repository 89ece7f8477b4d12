#pragma once
// QR codes of a text at error-correction level M: the module grid, an SVG image for the
// pairing page and block characters for the terminal.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ks::pairing_page {

struct QrGrid {
  int version = 0;
  int size = 0;              // modules per side, 17 + 4 * version
  std::vector<bool> dark;    // row by row
  bool is_dark(int row, int col) const { return dark[static_cast<size_t>(row) * size + col]; }
};

// The smallest version that holds the text's bytes, segment modes chosen automatically.
Result<QrGrid> encode_qr(std::string_view text);

// An inline <svg> element (no XML declaration), or "<p>could not build the code</p>".
std::string render_qr_svg(std::string_view text);
// Lines of block characters, light modules as blocks; an error when the text does not fit.
Result<std::string> render_qr_text(std::string_view text);

}  // namespace ks::pairing_page
