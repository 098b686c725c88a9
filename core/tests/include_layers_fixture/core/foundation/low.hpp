#pragma once
// Reaches up from the lowest floor.
#include "core/engine/high.hpp"
#include "core/foundation/other.hpp"
