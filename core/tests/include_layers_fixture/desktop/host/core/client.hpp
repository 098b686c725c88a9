#pragma once
// The desktop reaching into the service.
#include "korvad/api.hpp"
