#pragma once
// The tray's four pictures, 32x32 8-bit RGBA PNGs drawn for Korva and
// compiled into the program.

#include <string_view>

#include "desktop/host/core/tray.hpp"

namespace korva {

std::string_view tray_picture_png(TrayKey key);

}  // namespace korva
