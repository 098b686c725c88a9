/*
 * Checks the QR code of the pairing link from its encoding to both of its drawings. The SVG and
 * the terminal text are first compared with the module grid of the code they were drawn from,
 * which pins positions, sizes and margins. The last test then turns each drawing into an image and
 * has a scanner read it back, so it needs rsvg-convert and zbarimg on the machine. All but the
 * module size test use the same long link.
 */
#include "core/relay/pair_qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// A link of the real form and length.
const std::string kLink =
    "http://localhost:8790/korva/app/pair/#v1.00112233445566778899aabbccddeeff.AAECAwQFBgcICQoLDA0ODw."
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a."
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// What a command printed on its standard output.
std::string output_of(const std::string& command) {
  // The result is empty when the pipe cannot be opened, and the exit status is not looked at. A
  // command that is missing or fails therefore shows up as text that differs from the expected
  // one.
  std::string out;
  // The command goes through the shell, which is why the callers put their paths in single quotes.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(PairQrTest, StaysAtLevelMWhereAHigherLevelWouldFit) {
  // A short text fits version 1 at level H too; encodeText would raise it.
  const auto short_code = encode_pair_qr("x");
  ASSERT_TRUE(short_code);
  EXPECT_EQ(short_code->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
  EXPECT_EQ(short_code->getVersion(), 1);

  const auto code = encode_pair_qr(kLink);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
  // The smallest version that holds the link at level M.
  const auto smaller = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(kLink.c_str()),
                                                         qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  EXPECT_EQ(code->getVersion(), smaller.getVersion());

  // Version 40 at level M holds 2331 bytes, so 4000 fit no version and the encoder's exception
  // must come back as none.
  EXPECT_FALSE(encode_pair_qr(std::string(4000, 'x')));
}

TEST(PairQrTest, ModuleSizeKeepsThePictureAtLeast220Pixels) {
  // With 21 modules the span is 29, and 220 / 29 rounds up to 8, a picture of 232 pixels. With 47
  // the span is 55 and 55 * 4 is exactly 220, so rounding up must add nothing. From 213 on, one
  // pixel per module is already enough.
  const std::vector<std::pair<int, int>> cases = {{21, 8}, {25, 7}, {29, 6}, {41, 5}, {47, 4}, {177, 2}, {213, 1},
                                                  {500, 1}};
  for (const auto& [modules, k] : cases) {
    EXPECT_EQ(pair_qr_module_pixels(modules), k) << modules;
    EXPECT_GE((modules + 8) * k, 220) << modules;
  }
}

TEST(PairQrTest, SvgHasQuietZoneColoursAndCrispModules) {
  const auto code = encode_pair_qr(kLink).value();
  const int n = code.getSize();
  const int k = pair_qr_module_pixels(n);
  const std::string svg = pair_qr_svg(code);
  const std::string side = std::to_string((n + 8) * k);
  EXPECT_NE(svg.find("viewBox=\"0 0 " + side + " " + side + "\""), std::string::npos) << svg.substr(0, 200);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);
  // Every dark module is one k-pixel square at its place inside the zone.
  std::regex square("M(\\d+),(\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
  int count = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    // Undoes the drawing's (x + 4) * k to get the module back. The division would hide a square
    // that is off by less than k pixels, so the remainder is checked as well.
    const int x = std::stoi((*it)[1]) / k - 4;
    const int y = std::stoi((*it)[2]) / k - 4;
    EXPECT_EQ(std::stoi((*it)[1]) % k, 0);
    EXPECT_EQ(std::stoi((*it)[3]), k);
    EXPECT_TRUE(code.getModule(x, y)) << x << "," << y;
    ++count;
  }
  int dark = 0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) dark += code.getModule(x, y) ? 1 : 0;
  }
  // Each square found was shown to lie on a dark module, so equal counts mean that none is
  // missing, as long as no square is drawn twice.
  EXPECT_EQ(count, dark);
}

TEST(PairQrTest, TerminalRowsGlyphsAndMargin) {
  const auto code = encode_pair_qr(kLink).value();
  const int n = code.getSize();
  const std::string text = pair_qr_terminal(code);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "every line ends with LF";
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  // y = -2, 0, 2, ... while y < n + 2.
  ASSERT_EQ(static_cast<int>(lines.size()), (n + 4 + 1) / 2);
  for (int row = 0; row < static_cast<int>(lines.size()); ++row) {
    // A QR code has an odd number of modules per side, so the last line starts at y = n + 1 and
    // both of its rows lie in the margin. For n = 21 that is 13 lines, the last at y = 22.
    const int y = -2 + 2 * row;
    std::string want;
    for (int x = -2; x <= n + 1; ++x) {
      const bool up = code.getModule(x, y);
      const bool down = code.getModule(x, y + 1);
      want += up && down ? "\u2588" : up ? "\u2580" : down ? "\u2584" : " ";
    }
    EXPECT_EQ(lines[row], want) << row;
  }
  // The margin of two light modules: the first line and the first two
  // columns are blank.
  EXPECT_EQ(lines.front(), std::string(n + 4, ' '));
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("  "));
}

TEST(PairQrTest, BothDrawingsScanBackToTheLink) {
  testing::TempDir dir;
  const auto code = encode_pair_qr(kLink).value();
  ASSERT_TRUE(write_file_atomic(dir / "code.svg", pair_qr_svg(code)));
  const std::string svg_png = (dir / "svg.png").string();
  // The printed output is of no use here; a failed conversion leaves no picture, and the scan
  // below then does not match.
  output_of("rsvg-convert -o '" + svg_png + "' '" + (dir / "code.svg").string() + "'");
  // The scanner ends each result with a newline, hence the one added to the link.
  EXPECT_EQ(output_of("zbarimg --raw -q '" + svg_png + "'"), kLink + "\n");

  // The terminal text drawn as a grey map: each glyph is two modules high,
  // each module 4 by 4 pixels, dark where the glyph's half is filled.
  const std::string text = pair_qr_terminal(code);
  std::vector<std::vector<bool>> rows;
  for (std::size_t at = 0; at < text.size();) {
    std::vector<bool> upper;
    std::vector<bool> lower;
    // The loop has no bound other than the LF, so it relies on every line ending with one.
    while (text[at] != '\n') {
      if (text[at] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        at += 1;
        continue;
      }
      // Each of the three block characters takes 3 bytes in UTF-8, while the space above takes 1.
      const std::string glyph = text.substr(at, 3);
      upper.push_back(glyph == "\u2588" || glyph == "\u2580");
      lower.push_back(glyph == "\u2588" || glyph == "\u2584");
      at += 3;
    }
    ++at;
    rows.push_back(upper);
    rows.push_back(lower);
  }
  constexpr int kScale = 4;
  // The extra 8 modules are 4 light ones on each side, added to the 2 that the terminal text
  // already has, so the scanner finds a wide enough quiet zone.
  const int width = static_cast<int>(rows.front().size()) * kScale + 8 * kScale;
  const int height = static_cast<int>(rows.size()) * kScale + 8 * kScale;
  // The header of a binary grey map: after it comes one byte per pixel, row by row, with 255 as
  // white.
  std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int py = 0; py < height; ++py) {
    for (int px = 0; px < width; ++px) {
      // Pixels 0 to 15 give -4 to -1, which is the added border; pixel 16 is the first of module
      // 0.
      const int my = py / kScale - 4;
      const int mx = px / kScale - 4;
      // The range tests come before rows[my][mx], as the border pixels have no entry in the grid.
      const bool dark = my >= 0 && my < static_cast<int>(rows.size()) && mx >= 0 &&
                        mx < static_cast<int>(rows[my].size()) && rows[my][mx];
      pgm += static_cast<char>(dark ? 0 : 255);
    }
  }
  ASSERT_TRUE(write_file_atomic(dir / "terminal.pgm", pgm));
  EXPECT_EQ(output_of("zbarimg --raw -q '" + (dir / "terminal.pgm").string() + "'"), kLink + "\n");
}

}  // namespace
}  // namespace korva
