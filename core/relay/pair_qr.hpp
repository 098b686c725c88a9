#pragma once
// The pairing link drawn as a QR code: as SVG for the page and as text of
// half-block characters for a terminal.

#include <optional>
#include <string>
#include <string_view>

#include <qrcodegen/qrcodegen.hpp>

namespace korva {

// The link's bytes at error-correction level M in the smallest version that
// holds them. The level is never raised, even where the version would hold
// a higher one, so every drawing of a link of the same length has the same
// density. None when the link is too long for any version.
std::optional<qrcodegen::QrCode> encode_pair_qr(std::string_view link);

// The pixel size of one module: max(1, ceil(220 / (modules per side + 8))),
// so the picture with its quiet zone is at least 220 pixels wide.
int pair_qr_module_pixels(int modules);

// Black modules ("#000") on white ("#fff") with a quiet zone of 4 modules,
// each module a square of pair_qr_module_pixels, drawn with crisp edges.
std::string pair_qr_svg(const qrcodegen::QrCode& code);

// Two module rows per line from y = -2, one character per column from -2
// to the size + 1, modules outside the symbol light: U+2588 for both dark,
// U+2580 for the upper alone, U+2584 for the lower alone, a space for
// neither. Every line ends with LF.
std::string pair_qr_terminal(const qrcodegen::QrCode& code);

}  // namespace korva
