/*
 * Returns the version text given by the build, which stops without one.
 */
#include "core/foundation/build_version.hpp"

#ifndef KORVA_VERSION
#error "KORVA_VERSION is set by the build from the project's version"
#endif

namespace korva {

std::string_view build_version() { return KORVA_VERSION; }

}  // namespace korva
