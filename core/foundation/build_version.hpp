#pragma once
// The release every program of this build belongs to. It is set in one
// place, the project's version in the top CMakeLists.txt, and compiled into
// one source file, so that the service, the tool and the app never name
// different releases.

#include <string_view>

namespace korva {

std::string_view build_version();

}  // namespace korva
