/*
 * Turns a 32-byte hash into the geometry and colours of a picture, and formats numbers, colours
 * and circles as text. build_lightprint fills rings, ticks, hexagon and dots in coordinates from a
 * square of side `size`. Ring colours are stored only as stops; ring_color_at blends them on
 * demand through hsl_rgb, and its result can go to rgb_css or rgb_pdf. No state is kept between
 * calls.
 */
#include "core/proof/lightprint.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/foundation/shared_helpers.hpp"

namespace korva {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the value with exactly `decimals` digits after the point, correctly
// rounded (an exact tie goes to the even digit, as printf does).
void append_fixed(std::string& out, double value, int decimals) {
  // A finite double has at most 309 digits before the point; with sign, point and three decimals
  // that makes 314 characters, so the conversion fits and its error code is not read. Recheck the
  // size before asking for many more decimals.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  out.append(buffer, result.ptr);
}

}  // namespace

std::optional<HashBytes> hash_bytes_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  HashBytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

Lightprint build_lightprint(const HashBytes& h, double size) {
  // The factors and their order are part of the picture; each line below is
  // written in the order its operations must happen.
  const auto hb = [&](std::size_t i) { return static_cast<double>(h[i]); };
  // Half the size serves both as the unit for radii and as the centre coordinate on both axes,
  // hence the `+ a` on each point.
  const double a = 0.5 * size;
  double turn = (hb(0) / 255.0) * 360.0;
  turn = turn * 3.141592653589793;
  turn = turn / 180.0;
  const double amp1 = 0.065 * a;
  const double amp2 = 0.03 * a;
  const double ring_width = 0.007 * size;

  Lightprint lp;
  lp.size = size;
  lp.rings.resize(8);
  for (std::size_t i = 0; i < 8; ++i) {
    LightprintRing& ring = lp.rings[i];
    const double di = static_cast<double>(i);
    // Base radii run from 0.2a for ring 0 to 0.725a for ring 7, which is 20 to 72.5 at size 200.
    const double base = (di * 0.075 + 0.2) * a;
    // Whole wave counts, 2 to 6 here and 5 to 11 below, let the outline meet itself after a full
    // turn.
    const double w1 = static_cast<double>(h[i] % 5 + 2);
    const double w2 = static_cast<double>(h[i + 8] % 7 + 5);
    // The two waves add at most 0.065a and 0.03a, so the outermost ring reaches no further than
    // 0.82a and stays inside the ticks, which begin at 0.83a.
    const double amp_a = (hb(i + 16) / 255.0) * amp1;
    const double amp_b = (hb(i + 24) / 255.0) * amp2;
    const double phase = (hb(3 * i) / 255.0) * 6.283;
    ring.points.reserve(241);
    for (int j = 0; j <= 240; ++j) {
      const double t = (static_cast<double>(j) / 240.0) * 6.2832;
      const double radius = (std::sin(t * w1 + phase) * amp_a + base) + std::sin(t * w2 - phase) * amp_b;
      ring.points.push_back(Point{std::cos(t) * radius + a, radius * std::sin(t) + a});
    }
    std::vector<std::pair<double, double>> stops;
    stops.reserve(7);
    for (std::uint32_t k = 0; k <= 6; ++k) lightprint_color_stop(di * 0.4, h, k, stops);
    // Seven stops bound six arcs; ring_color_at reads stop e + 1 for e up to 5 and so needs all
    // seven.
    ring.stops.reserve(7);
    for (const auto& [hue, light] : stops) ring.stops.push_back(ColorStop{hue, light});
    ring.width = ring_width;
    ring.opacity = di * (-0.05) + 0.85;
    ring.angle = di * 0.4 + turn;
  }

  lp.ticks.reserve(64);
  for (std::size_t j = 0; j < 64; ++j) {
    const std::uint8_t byte = h[j / 2];
    // The high half of a byte comes first: 0xF3 gives 15 to the even tick and 3 to the odd one.
    const int d = (j % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
    const double dd = static_cast<double>(d);
    const double t = static_cast<double>(j) * 0.015625 * 6.2832 + (-1.5708);
    const double inner = 0.83 * a;
    // Digit 0 gives a tick 0.025a long and digit 15 one 0.115a long, which is 2.5 and 11.5 at size
    // 200.
    const double outer = (dd / 15.0 * 0.09 + 0.025) * a + inner;
    LightprintTick tick;
    tick.x1 = inner * std::cos(t) + a;
    tick.y1 = inner * std::sin(t) + a;
    tick.x2 = std::cos(t) * outer + a;
    tick.y2 = outer * std::sin(t) + a;
    tick.hue = 185.0 + 10.0 * dd;
    tick.light = 60.0 + 2.0 * dd;
    lp.ticks.push_back(tick);
  }

  const double g = 0.1 * a;
  lp.hexagon.reserve(6);
  for (int k = 0; k < 6; ++k) {
    const double angle = static_cast<double>(k) * 1.0471975511965976 + (-0.5235987755982988);
    lp.hexagon.push_back(Point{std::cos(angle) * g + a, std::sin(angle) * g + a});
  }
  const double dot_distance = 0.55 * g;
  for (int k = 0; k < 6; ++k) {
    // Only bits 0 to 5 count. The value 5 has bits 0 and 2 set and gives dots at 0 and 120
    // degrees; without the hexagon's 30-degree shift, dots face the middles of its sides.
    if ((h[1] >> k & 1) == 0) continue;
    const double angle = static_cast<double>(k) * 1.0471975511965976;
    lp.dots.push_back(Point{std::cos(angle) * dot_distance + a, std::sin(angle) * dot_distance + a});
  }

  lp.hex_width = 0.005 * size;
  lp.dot_radius = 0.008 * size;
  lp.rim_width = 0.004 * size;
  return lp;
}

std::optional<Lightprint> build_lightprint(std::string_view hash_hex, double size) {
  const std::optional<HashBytes> h = hash_bytes_from_hex(hash_hex);
  if (!h) return std::nullopt;
  return build_lightprint(*h, size);
}

Rgb hsl_rgb(double hue, double light_percent) {
  const double l = light_percent / 100.0;
  const double amount = std::min(l, 1.0 - l) * 0.9;
  const auto channel = [&](double n) {
    // fmod keeps the sign of its first argument, so a negative hue needs the step below: hue -30
    // with n = 0 gives -1, then 11.
    double k = std::fmod(hue / 30.0 + n, 12.0);
    if (k < 0) k = k + 12.0;
    const double c = std::max(-1.0, std::min(k - 3.0, 9.0 - k));
    // At hue 0 and light 50, l is 0.5 and amount 0.45: red has c = -1 and gives 0.95, green and
    // blue have c capped at 1 and give 0.05.
    return l - std::min(c, 1.0) * amount;
  };
  return Rgb{channel(0.0), channel(8.0), channel(4.0)};
}

Rgb ring_color_at(const LightprintRing& ring, double angle) {
  double p = std::fmod((angle - ring.angle) / 6.283185307179586, 1.0);
  if (p < 0) p = p + 1.0;
  const double s = 6.0 * p;
  // The whole part, kept to 0..5 so that e + 1 names a stop; an angle that
  // is not a number lands on stop 0 rather than outside the ring or on a
  // colour that is not a number.
  double e = 0;
  // A tiny negative p can round to exactly 1 when 1 is added, making s 6. Then e stays 5 and f is
  // 1, which gives the last stop.
  if (s >= 5.0) {
    e = 5.0;
  } else if (s > 0) {
    e = std::floor(s);
  }
  double f = s - e;
  // Written as a negated comparison so that NaN, which fails every ordering test, also becomes 0.
  if (!(f >= 0)) f = 0;
  const std::size_t index = static_cast<std::size_t>(e);
  if (ring.stops.size() < index + 2) return Rgb{};
  const Rgb c0 = hsl_rgb(ring.stops[index].hue, ring.stops[index].light);
  const Rgb c1 = hsl_rgb(ring.stops[index + 1].hue, ring.stops[index + 1].light);
  return Rgb{(c1.r - c0.r) * f + c0.r, (c1.g - c0.g) * f + c0.g, (c1.b - c0.b) * f + c0.b};
}

std::string rgb_css(const Rgb& c) {
  const auto channel = [](double v) {
    const double scaled = std::round(v * 255.0);  // halves away from zero
    // A NaN channel gives 0, like a value below the range.
    if (!(scaled > 0)) return 0;
    // The range tests come before the cast because converting an out-of-range double to int is
    // undefined.
    if (scaled > 255) return 255;
    return static_cast<int>(scaled);
  };
  std::string out = "rgb(";
  out += std::to_string(channel(c.r));
  out += ',';
  out += std::to_string(channel(c.g));
  out += ',';
  out += std::to_string(channel(c.b));
  out += ')';
  return out;
}

std::string rgb_pdf(const Rgb& c) {
  std::string out;
  append_fixed(out, c.r, 3);
  out += ' ';
  append_fixed(out, c.g, 3);
  out += ' ';
  append_fixed(out, c.b, 3);
  return out;
}

std::string num_text(double value) {
  std::string out;
  append_fixed(out, value, 2);
  // Only a number with a point may lose its trailing zeros; "nan" and "inf"
  // have none and stay as they are.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    // The point ends the loop above, so zeros of the whole part survive: "100.00" becomes "100."
    // and then "100".
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string pdf_circle_path(double cx, double cy, double r) {
  const double e = 0.55228475 * r;
  const double numbers[26] = {
      cx + r, cy,                                            //
      cx + r, cy + e, cx + e, cy + r, cx, cy + r,            //
      cx - e, cy + r, cx - r, cy + e, cx - r, cy,            //
      cx - r, cy - e, cx - e, cy - r, cx, cy - r,            //
      cx + e, cy - r, cx + r, cy - e, cx + r, cy};
  std::string out;
  out.reserve(200);
  for (int i = 0; i < 26; ++i) {
    out += num_text(numbers[i]);
    // The 26 numbers are one start pair and four groups of six, so an operator follows index 1 and
    // then each sixth number.
    if (i == 1) {
      out += " m ";
    } else if (i == 7 || i == 13 || i == 19) {
      out += " c ";
    } else if (i == 25) {
      out += " c h\n";
    } else {
      out += ' ';
    }
  }
  return out;
}

}  // namespace korva
