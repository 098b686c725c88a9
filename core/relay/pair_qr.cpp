#include "core/relay/pair_qr.hpp"

#include <string>

namespace korva {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinPixels = 220;
constexpr int kTerminalMargin = 2;

constexpr std::string_view kFullBlock = "\u2588";
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";

}  // namespace

std::optional<qrcodegen::QrCode> encode_pair_qr(std::string_view link) {
  // The encoder reads a C string; a link with a zero byte cannot be drawn
  // whole, so it is refused rather than cut short.
  if (link.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(link);
  // encodeText would raise the level whenever the version has room; the
  // drawing must stay at level M, so the segments go in with boosting off.
  try {
    return qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                             qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
                                             qrcodegen::QrCode::MAX_VERSION, -1, false);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

int pair_qr_module_pixels(int modules) {
  const int span = modules + 2 * kQuietZone;
  const int size = (kMinPixels + span - 1) / span;
  return size < 1 ? 1 : size;
}

std::string pair_qr_svg(const qrcodegen::QrCode& code) {
  const int modules = code.getSize();
  const int k = pair_qr_module_pixels(modules);
  const std::string side = std::to_string((modules + 2 * kQuietZone) * k);
  const std::string step = std::to_string(k);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side + "\" height=\"" +
                    side + "\" viewBox=\"0 0 " + side + " " + side +
                    "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!code.getModule(x, y)) continue;
      svg += "M" + std::to_string((x + kQuietZone) * k) + "," + std::to_string((y + kQuietZone) * k) + "h" + step +
             "v" + step + "h-" + step + "z";
    }
  }
  svg += "\"/></svg>";
  return svg;
}

std::string pair_qr_terminal(const qrcodegen::QrCode& code) {
  const int modules = code.getSize();
  // getModule answers light for every position outside the symbol.
  std::string text;
  for (int y = -kTerminalMargin; y < modules + kTerminalMargin; y += 2) {
    for (int x = -kTerminalMargin; x < modules + kTerminalMargin; ++x) {
      const bool upper = code.getModule(x, y);
      const bool lower = code.getModule(x, y + 1);
      if (upper && lower) {
        text += kFullBlock;
      } else if (upper) {
        text += kUpperHalf;
      } else if (lower) {
        text += kLowerHalf;
      } else {
        text += ' ';
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace korva
