#pragma once
// A tool reaching into the service.
#include "korvad/api.hpp"
#include "core/engine/high.hpp"
