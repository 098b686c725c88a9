#pragma once
// Down is fine.
#include "core/foundation/low.hpp"
#include "testing/temp_dir.hpp"
