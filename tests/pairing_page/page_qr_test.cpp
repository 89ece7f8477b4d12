/*
 * Tests the QR encoder and its two renderings: the version chosen for a text and the capacity
 * limit, the exact SVG header and path shape, and the layout of the terminal text. The last test
 * renders each sample both ways, turns each rendering into an image and reads it back with
 * zbarimg, so each result is checked by an independent decoder. The SVG is rasterised by
 * rsvg-convert. The terminal text is rebuilt into a PGM here, one pixel block per module. Child
 * programs run through page_support, and their files go into a temporary folder that is removed
 * when the test ends.
 */
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "page_support.hpp"
#include "pairing_page/qr_code.hpp"
#include "pairing_page/url.hpp"

namespace ks::pairing_page {
namespace {

namespace fs = std::filesystem;

// Each instance makes a fresh folder and removes it with all its contents on destruction, which
// also happens when an ASSERT leaves the test body early.
struct TempDir {
  fs::path path = ks::testing::make_temp_dir("page-qr");
  ~TempDir() { fs::remove_all(path); }
};

bool have(const char* program) {
  // `command -v` exits with 0 only when the program is found on the search path.
  auto r = ks::testing::run_program({"sh", "-c", std::string("command -v ") + program});
  // A shell killed by a signal does not count as having the program.
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// What a real decoder that nobody here wrote reads from the image.
std::string zbar_decode(const fs::path& image) {
  // `--raw` prints only the payload with no symbology prefix, and `-q` drops the scan summary.
  auto r = ks::testing::run_program({"zbarimg", "--raw", "-q", image.string()});
  // A failing status, including no code found, gives a sentinel text that matches none of the test
  // payloads, so the comparison fails with a readable message.
  if (r.status != 0) return "(zbarimg found no code)";
  // Only one trailing newline is removed, the one zbarimg adds after the payload.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string svg_to_png_and_decode(const std::string& svg, const fs::path& dir, int width) {
  auto svg_path = dir / "code.svg", png_path = dir / "code.png";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before rsvg-convert reads it.
  std::ofstream(svg_path) << svg;
  auto r = ks::testing::run_program(
      {"rsvg-convert", "-w", std::to_string(width), "-o", png_path.string(), svg_path.string()});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_EQ(r.status, 0);
  return zbar_decode(png_path);
}

// Turns the terminal rendering back into a picture: each character is one column of two
// modules, a block half light and a blank dark, as a terminal with light text shows it.
std::string text_to_pgm_and_decode(const std::string& text, const fs::path& dir) {
  // Two pixel rows per text line, where true means light.
  std::vector<std::vector<bool>> light_rows;
  size_t pos = 0;
  // The `<=` lets the final line, which has no newline, be read: `find` then returns npos, `end`
  // becomes the text size and `pos` moves past it, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<bool> top, bottom;
    for (size_t i = pos; i < end;) {
      // A blank is one byte and darkens both halves.
      if (text[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      // U+2580, U+2584 and U+2588 are three bytes each in UTF-8. The full block lights both
      // halves, the upper half block only the top, and the lower half block only the bottom.
      std::string ch = text.substr(i, 3);
      top.push_back(ch == "\u2588" || ch == "\u2580");
      bottom.push_back(ch == "\u2588" || ch == "\u2584");
      i += 3;
    }
    light_rows.push_back(top);
    light_rows.push_back(bottom);
    pos = end + 1;
  }
  // Each module becomes a 6 by 6 pixel square.
  const int scale = 6;
  // The width is taken from the first row, since every line of the rendering has the same column
  // count, as Version1Layout checks.
  const size_t w = light_rows.front().size();
  auto path = dir / "text.pgm";
  std::ofstream out(path, std::ios::binary);
  // Binary PGM: magic, width, height, maximum value 255, then one byte per pixel. For version 1,
  // 29 columns give 174 pixels, and 15 lines give 30 rows, so 180 pixels.
  out << "P5\n" << w * scale << " " << light_rows.size() * scale << "\n255\n";
  for (const auto& row : light_rows)
    for (int y = 0; y < scale; ++y)
      for (size_t x = 0; x < w * scale; ++x) out.put(row[x / scale] ? char(255) : char(0));
  out.close();
  return zbar_decode(path);
}

// Unlike the text loop above, a trailing newline yields a final empty string, so the line count
// shows it. An empty text gives one empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return lines;
    pos = end + 1;
  }
}

size_t utf8_length(const std::string& s) {
  size_t n = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so each three-byte block
  // character counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const std::string kVersion1 = "HELLO WORLD";                                 // alphanumeric, 11
// A pairing URL as the page builds it, whose version the decode test expects between 3 and 6.
const std::string kPairingUrl = build_pairing_url("192.168.1.20", 1978, "Lab's PC", "0427");
// A deterministic 2300-byte text of varied segments, trimmed to exactly 2300, just under the
// 2331-byte limit tested below.
const std::string kNearLargest = [] {
  std::string s;
  for (int i = 0; s.size() < 2300; ++i) s += "segment-" + std::to_string(i * 7919 % 10007) + "/x";
  return s.substr(0, 2300);
}();

// Each case gives the smallest version at level M that holds the text. The side is 17 + 4 ×
// version, so version 1 is 21 modules and version 40 is 177.
TEST(QrEncode, SmallestVersionThatHolds) {
  struct Case {
    std::string text;
    int version;
  } cases[] = {
      {kVersion1, 1},
      {std::string(14, 'a'), 1},         // byte capacity of 1-M
      {std::string(15, 'a'), 2},
      {std::string(34, '7'), 1},         // numeric capacity of 1-M
      {std::string(2331, 'z'), 40},      // byte capacity of 40-M
  };
  for (const auto& c : cases) {
    auto grid = encode_qr(c.text);
    ASSERT_TRUE(grid.ok()) << c.text;
    EXPECT_EQ(grid->version, c.version) << c.text;
    EXPECT_EQ(grid->size, 17 + 4 * c.version);
  }
  // One byte past the 40-M byte capacity fails with a fixed message.
  auto too_long = encode_qr(std::string(2332, 'z'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "the data is too long for a QR code");
}

TEST(QrSvg, SizesAndShape) {
  struct Case {
    std::string text;
    int version, unit, side;
  } cases[] = {{kVersion1, 1, 9, 261}, {std::string(20, 'b'), 2, 8, 264}, {std::string(2000, 'c'), 38, 2, 354}};
  for (const auto& c : cases) {
    ASSERT_EQ(encode_qr(c.text)->version, c.version);
    std::string svg = render_qr_svg(c.text);
    std::string s = std::to_string(c.side);
    std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + s + "\" height=\"" + s +
                       "\" viewBox=\"0 0 " + s + " " + s +
                       "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s +
                       "\" fill=\"#ffffff\"/><path fill=\"#171514\" d=\"";
    ASSERT_EQ(svg.substr(0, head.size()), head);
    EXPECT_TRUE(svg.ends_with("\"/></svg>"));
    // The top-left module is the corner of a finder pattern: the first square.
    std::string u = std::to_string(c.unit), at = std::to_string(4 * c.unit);
    // Squares start after the quiet zone, at 4 units. For version 1 the first one reads M36
    // 36h9v9H36V36.
    EXPECT_TRUE(svg.substr(head.size()).starts_with("M" + at + " " + at + "h" + u + "v" + u + "H" + at + "V" + at + "M"))
        << svg.substr(head.size(), 60);
    // One square per dark module.
    auto grid = encode_qr(c.text);
    size_t dark = std::count(grid->dark.begin(), grid->dark.end(), true);
    // Each dark module contributes exactly one M, and nothing else in the SVG uses that letter.
    EXPECT_EQ(static_cast<size_t>(std::count(svg.begin(), svg.end(), 'M')), dark);
  }
}

TEST(QrSvg, TooLongGivesAParagraph) {
  // The SVG renderer falls back to an HTML paragraph, while the text renderer reports the
  // encoder's error.
  EXPECT_EQ(render_qr_svg(std::string(3000, 'x')), "<p>could not build the code</p>");
  auto text = render_qr_text(std::string(3000, 'x'));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "the data is too long for a QR code");
}

TEST(QrText, Version1Layout) {
  auto text = render_qr_text(kVersion1);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->ends_with("\n"));
  auto lines = split_lines(*text);
  ASSERT_EQ(lines.size(), 15u);
  for (const auto& l : lines) EXPECT_EQ(utf8_length(l), 29u);
  std::string full, top;
  for (int i = 0; i < 29; ++i) full += "\u2588", top += "\u2580";
  EXPECT_EQ(lines[0], full);
  EXPECT_EQ(lines[1], full);
  EXPECT_EQ(lines[14], top);
  // Line 2 holds the first two rows of the symbol: after the quiet zone the finder pattern's
  // dark top edge over its dark-light-dark second row.
  EXPECT_TRUE(lines[2].starts_with("\u2588\u2588\u2588\u2588 \u2584\u2584\u2584\u2584\u2584 \u2588"))
      << lines[2];
}

TEST(QrDecode, EveryRenderingReadsBackWithARealDecoder) {
  // Missing tools fail the test rather than skip it.
  if (!have("zbarimg") || !have("rsvg-convert")) GTEST_FAIL() << "zbar-tools and librsvg2-bin are needed";
  TempDir dir;
  struct Case {
    std::string name, text;
    int min_version, max_version;
  } cases[] = {{"version 1", kVersion1, 1, 1},
               {"empty", "", 1, 1},
               {"version 2", std::string("https://example.org/x"), 2, 2},
               {"pairing url", kPairingUrl, 3, 6},
               {"near the largest", kNearLargest, 38, 40}};
  for (const auto& c : cases) {
    auto grid = encode_qr(c.text);
    ASSERT_TRUE(grid.ok());
    EXPECT_GE(grid->version, c.min_version) << c.name;
    EXPECT_LE(grid->version, c.max_version) << c.name;
    // Six pixels per module including the quiet zone, so version 1 is rasterised 174 pixels wide.
    // rsvg-convert scales the SVG to that width.
    int width = 6 * (grid->size + 8);
    EXPECT_EQ(svg_to_png_and_decode(render_qr_svg(c.text), dir.path, width), c.text) << c.name << " (svg)";
    auto text = render_qr_text(c.text);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text_to_pgm_and_decode(*text, dir.path), c.text) << c.name << " (terminal)";
  }
}

}  // namespace
}  // namespace ks::pairing_page
