#include "core/proof/lightprint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace korva {
namespace {

constexpr double kTurn = 6.283185307179586;

HashBytes bytes_with(std::size_t index, std::uint8_t value) {
  HashBytes h{};
  h[index] = value;
  return h;
}

TEST(RecordPictureTest, HashTextMustBeSixtyFourHexDigits) {
  const std::string lower = "00ff10a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aabbcc";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const auto from_lower = hash_bytes_from_hex(lower);
  ASSERT_TRUE(from_lower.has_value());
  EXPECT_EQ((*from_lower)[0], 0x00);
  EXPECT_EQ((*from_lower)[1], 0xff);  // the first digit of a pair is the high nibble
  EXPECT_EQ((*from_lower)[2], 0x10);
  EXPECT_EQ(hash_bytes_from_hex(upper), from_lower);

  const auto a = build_lightprint(lower, 200);
  const auto b = build_lightprint(upper, 200);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->rings.size(), b->rings.size());
  for (std::size_t i = 0; i < a->rings.size(); ++i) {
    EXPECT_EQ(a->rings[i].points.front().x, b->rings[i].points.front().x);
    EXPECT_EQ(a->rings[i].angle, b->rings[i].angle);
  }

  const std::string refused[] = {
      lower.substr(0, 63),                 // 63 digits
      lower + "0",                         // 65 digits
      "g" + lower.substr(1),               // a letter past f
      lower.substr(0, 62) + " 0",          // a blank
      lower.substr(0, 63) + "\xc3",        // a byte outside ASCII
      "",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(hash_bytes_from_hex(text).has_value()) << text;
    EXPECT_FALSE(build_lightprint(text, 200).has_value()) << text;
  }
}

TEST(RecordPictureTest, AllZeroHashGivesPlainCirclesAndShortestTicks) {
  const Lightprint lp = build_lightprint(HashBytes{}, 200);
  ASSERT_EQ(lp.rings.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const LightprintRing& ring = lp.rings[i];
    ASSERT_EQ(ring.points.size(), 241u);
    ASSERT_EQ(ring.stops.size(), 7u);
    const double base = 20.0 + 7.5 * static_cast<double>(i);
    for (const Point& p : ring.points) {
      EXPECT_NEAR(std::hypot(p.x - 100, p.y - 100), base, 1e-9) << "ring " << i;
    }
    EXPECT_DOUBLE_EQ(ring.width, 1.4);
    EXPECT_NEAR(ring.opacity, 0.85 - 0.05 * static_cast<double>(i), 1e-12);
    EXPECT_NEAR(ring.angle, 0.4 * static_cast<double>(i), 1e-12);  // turn 0
    // The last point lies a hair past a full turn, on top of the first.
    EXPECT_NEAR(ring.points.back().x, ring.points.front().x, 1e-3);
    EXPECT_NEAR(ring.points.back().y, ring.points.front().y, 1e-2);
  }
  EXPECT_NEAR(lp.rings.back().points.front().x, 172.5, 1e-9);

  ASSERT_EQ(lp.ticks.size(), 64u);
  for (const LightprintTick& t : lp.ticks) {
    EXPECT_NEAR(std::hypot(t.x1 - 100, t.y1 - 100), 83.0, 1e-9);
    EXPECT_NEAR(std::hypot(t.x2 - t.x1, t.y2 - t.y1), 2.5, 1e-9);
    EXPECT_EQ(t.hue, 185.0);
    EXPECT_EQ(t.light, 60.0);
  }
  // Tick 0 points straight up (the y axis points down).
  EXPECT_NEAR(lp.ticks[0].x1, 100.0, 1e-3);
  EXPECT_NEAR(lp.ticks[0].y1, 17.0, 1e-6);
  // ... and the ticks go round clockwise.
  EXPECT_GT(lp.ticks[16].x1, 182.9);

  EXPECT_TRUE(lp.dots.empty());
  ASSERT_EQ(lp.hexagon.size(), 6u);
  for (const Point& c : lp.hexagon) EXPECT_NEAR(std::hypot(c.x - 100, c.y - 100), 10.0, 1e-9);
  EXPECT_LT(lp.hexagon[0].y, 100.0);  // a twelfth of a turn before the +x axis
  EXPECT_DOUBLE_EQ(lp.hex_width, 1.0);
  EXPECT_DOUBLE_EQ(lp.dot_radius, 1.6);
  EXPECT_DOUBLE_EQ(lp.rim_width, 0.8);
}

TEST(RecordPictureTest, DotsFollowTheLowSixBitsOfTheSecondByte) {
  struct Case {
    std::uint8_t h1;
    std::size_t dots;
  };
  const Case cases[] = {{255, 6}, {63, 6}, {64, 0}, {128, 0}, {0, 0}, {0b000101, 2}, {0b100000 | 64, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(build_lightprint(bytes_with(1, c.h1), 200).dots.size(), c.dots) << int(c.h1);
  }
  // Bit 2 is the dot a third of a turn round from the +x axis.
  const Lightprint one = build_lightprint(bytes_with(1, 0b100), 200);
  ASSERT_EQ(one.dots.size(), 1u);
  EXPECT_NEAR(one.dots[0].x, 100.0 + 5.5 * std::cos(kTurn / 3), 1e-9);
  EXPECT_NEAR(one.dots[0].y, 100.0 + 5.5 * std::sin(kTurn / 3), 1e-9);
}

TEST(RecordPictureTest, HashDigitsShapeTheTicksAndTheFirstByteTurnsTheRings) {
  HashBytes h{};
  h[0] = 0xF3;  // digits 15 and 3
  const Lightprint lp = build_lightprint(h, 200);
  EXPECT_EQ(lp.ticks[0].hue, 335.0);
  EXPECT_EQ(lp.ticks[0].light, 90.0);
  EXPECT_NEAR(std::hypot(lp.ticks[0].x2 - lp.ticks[0].x1, lp.ticks[0].y2 - lp.ticks[0].y1), 11.5, 1e-9);
  EXPECT_EQ(lp.ticks[1].hue, 215.0);
  EXPECT_EQ(lp.ticks[1].light, 66.0);
  EXPECT_NEAR(lp.rings[2].angle, 0.8 + 243.0 / 255.0 * kTurn, 1e-12);
}

TEST(RecordPictureTest, RingStopsUseTheTabledHashBytes) {
  // Byte i holds i, so a stop's hue tells which byte it was taken from.
  HashBytes h{};
  for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i);
  const std::size_t table[8][7] = {{0, 5, 10, 15, 20, 25, 30},  {2, 7, 12, 17, 22, 27, 0},
                                   {5, 10, 15, 20, 25, 30, 3},  {8, 13, 18, 23, 28, 1, 6},
                                   {11, 16, 21, 26, 31, 4, 9},  {14, 19, 24, 29, 2, 7, 12},
                                   {16, 21, 26, 31, 4, 9, 14},  {19, 24, 29, 2, 7, 12, 17}};
  const Lightprint lp = build_lightprint(h, 200);
  for (std::size_t ring = 0; ring < 8; ++ring) {
    for (std::size_t k = 0; k < 7; ++k) {
      const ColorStop& stop = lp.rings[ring].stops[k];
      EXPECT_DOUBLE_EQ(stop.hue, static_cast<double>(table[ring][k]) / 255.0 * 150.0 + 185.0)
          << "ring " << ring << " stop " << k;
      EXPECT_EQ(stop.light, k % 2 == 0 ? 62.0 : 76.0);
    }
  }
}

TEST(RecordPictureTest, RingColourRunsThroughItsStopsOncePerTurn) {
  LightprintRing ring;
  ring.angle = 1.25;
  const double hues[7] = {185, 200, 230, 260, 290, 310, 335};
  for (double hue : hues) ring.stops.push_back(ColorStop{hue, 62});
  const auto near = [](const Rgb& a, const Rgb& b, double tolerance) {
    return std::abs(a.r - b.r) < tolerance && std::abs(a.g - b.g) < tolerance && std::abs(a.b - b.b) < tolerance;
  };
  const Rgb stop0 = hsl_rgb(185, 62);
  const Rgb stop1 = hsl_rgb(200, 62);
  const Rgb stop6 = hsl_rgb(335, 62);

  const Rgb at_start = ring_color_at(ring, ring.angle);
  EXPECT_EQ(at_start.r, stop0.r);
  EXPECT_EQ(at_start.g, stop0.g);
  EXPECT_EQ(at_start.b, stop0.b);
  EXPECT_TRUE(near(ring_color_at(ring, ring.angle + kTurn / 6), stop1, 1e-9));
  EXPECT_TRUE(near(ring_color_at(ring, ring.angle + kTurn - 1e-9), stop6, 1e-6));
  // A whole turn later, and a turn earlier, it starts again at stop 0.
  EXPECT_TRUE(near(ring_color_at(ring, ring.angle + kTurn), stop0, 1e-9));
  EXPECT_TRUE(near(ring_color_at(ring, ring.angle - kTurn / 6 * 5), stop1, 1e-9));
  // Halfway along an arc the colour is the straight mean of its two stops in RGB.
  const Rgb mid = ring_color_at(ring, ring.angle + kTurn / 12);
  EXPECT_NEAR(mid.r, (stop0.r + stop1.r) / 2, 1e-9);
  EXPECT_NEAR(mid.g, (stop0.g + stop1.g) / 2, 1e-9);
  EXPECT_NEAR(mid.b, (stop0.b + stop1.b) / 2, 1e-9);
  // An angle that is not a number still names a stop of the ring.
  const Rgb odd = ring_color_at(ring, std::nan(""));
  EXPECT_FALSE(std::isnan(odd.r));
}

TEST(RecordPictureTest, HslAtNinetyPercentSaturation) {
  struct Case {
    double hue;
    double light;
    const char* css;
  };
  const Case cases[] = {
      {185, 60, "rgb(61,229,245)"},  // green is 229.4999..., a hair below the half
      {0, 50, "rgb(242,13,13)"},
      {120, 50, "rgb(13,242,13)"},
      {240, 50, "rgb(13,13,242)"},
      {335, 90, "rgb(252,207,226)"},
      {-30, 50, "rgb(242,13,128)"},  // a negative hue wraps round
      {0, 100, "rgb(255,255,255)"},
      {0, 0, "rgb(0,0,0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(rgb_css(hsl_rgb(c.hue, c.light)), c.css) << c.hue << "," << c.light;
  EXPECT_LT(hsl_rgb(185, 60).g * 255.0, 229.5);
}

TEST(RecordPictureTest, NumberAndColourTexts) {
  struct NumCase {
    double value;
    const char* text;
  };
  const NumCase numbers[] = {
      {200, "200"},   {1.6, "1.6"},     {0.125, "0.12"},  // an exact tie goes to the even digit
      {0.375, "0.38"}, {100, "100"},    {12.5, "12.5"},   {102.9, "102.9"}, {0.004, "0"},
      {3.14159, "3.14"}, {2.675, "2.67"},  // 2.675 is stored a little below the tie
      {0.005, "0.01"},  {542.9, "542.9"}, {-1.25, "-1.25"}, {1e6, "1000000"}, {10, "10"},
  };
  for (const NumCase& c : numbers) EXPECT_EQ(num_text(c.value), c.text) << c.value;

  EXPECT_EQ(rgb_css(Rgb{1, 1, 1}), "rgb(255,255,255)");
  EXPECT_EQ(rgb_css(Rgb{0.5, 0, 0.5}), "rgb(128,0,128)");  // 127.5 rounds away from zero
  EXPECT_EQ(rgb_css(Rgb{-0.2, 1.3, 0.1}), "rgb(0,255,26)");
  EXPECT_EQ(rgb_pdf(Rgb{1, 0, 0.5}), "1.000 0.000 0.500");
  EXPECT_EQ(rgb_pdf(Rgb{24.64 / 255, 29.64 / 255, 46.16 / 255}), "0.097 0.116 0.181");
  EXPECT_EQ(rgb_pdf(Rgb{0.0625, 0.1875, 0.9995}), "0.062 0.188 1.000");  // exact ties go to even; 0.9995 is stored above its tie
}

TEST(RecordPictureTest, CircleIsFourArcsFromTheRightmostPoint) {
  EXPECT_EQ(pdf_circle_path(440, 665, 102.9),
            "542.9 665 m 542.9 721.83 496.83 767.9 440 767.9 c 383.17 767.9 337.1 721.83 337.1 665 c "
            "337.1 608.17 383.17 562.1 440 562.1 c 496.83 562.1 542.9 608.17 542.9 665 c h\n");
  EXPECT_EQ(pdf_circle_path(0, 0, 1), "1 0 m 1 0.55 0.55 1 0 1 c -0.55 1 -1 0.55 -1 0 c -1 -0.55 -0.55 -1 0 -1 c "
                                      "0.55 -1 1 -0.55 1 0 c h\n");
}

}  // namespace
}  // namespace korva
