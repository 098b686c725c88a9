#pragma once
// The record picture: eight wavy rings, a crown of 64 ticks, a hexagon and up
// to six dots, all drawn from a record's SHA-256, and the number, colour and
// circle texts that the HTML and PDF reports write it with.
//
// Every step is a fixed sequence of double operations: the same hash and size
// give the same picture on every machine, so this code is compiled without
// contracted multiply-adds (see core/CMakeLists.txt).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

using HashBytes = std::array<std::uint8_t, 32>;

struct Point {
  double x = 0;
  double y = 0;
};

// A colour as three channels in [0, 1].
struct Rgb {
  double r = 0;
  double g = 0;
  double b = 0;
};

// One colour stop of a ring: hue in degrees, lightness in percent.
struct ColorStop {
  double hue = 0;
  double light = 0;
};

struct LightprintRing {
  std::vector<Point> points;     // 241, from angle 0 to a hair past a full turn
  std::vector<ColorStop> stops;  // 7, evenly spaced around the ring
  double width = 0;
  double opacity = 0;
  double angle = 0;  // where the ring's colour wheel starts
};

struct LightprintTick {
  double x1 = 0, y1 = 0;  // inner end
  double x2 = 0, y2 = 0;  // outer end
  double hue = 0;
  double light = 0;
};

struct Lightprint {
  std::vector<LightprintRing> rings;  // 8, ring 0 innermost
  std::vector<LightprintTick> ticks;  // 64, tick j for hex digit j
  std::vector<Point> hexagon;         // 6 corners
  std::vector<Point> dots;            // 0 to 6 dot centres
  double size = 0;
  double hex_width = 0;
  double dot_radius = 0;
  double rim_width = 0;
};

// Exactly 64 hex digits of either case, read pairwise into bytes; anything
// else gives none, and then there is no picture.
std::optional<HashBytes> hash_bytes_from_hex(std::string_view text);

Lightprint build_lightprint(const HashBytes& h, double size);
// The picture of a hash given as text, or none when it is not 64 hex digits.
std::optional<Lightprint> build_lightprint(std::string_view hash_hex, double size);

// HSL to RGB at a fixed saturation of 90 percent.
Rgb hsl_rgb(double hue, double light_percent);

// The ring's colour at an angle around the centre: its seven stops spread
// over six equal arcs from the ring's own angle, blended in a straight line
// in RGB between neighbouring stops.
Rgb ring_color_at(const LightprintRing& ring, double angle);

// "rgb(R,G,B)" with each channel scaled to 0-255, halves away from zero.
std::string rgb_css(const Rgb& c);
// The three channels with exactly three decimals, separated by blanks.
std::string rgb_pdf(const Rgb& c);
// Two decimals (ties to even), then trailing zeros and a bare point dropped.
std::string num_text(double value);
// A full circle as four cubic arcs from the rightmost point, closed, ending
// in " c h" and a line feed.
std::string pdf_circle_path(double cx, double cy, double r);

}  // namespace korva
