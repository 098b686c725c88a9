#pragma once
// A side-by-side folder.
#include "core/broker/side.hpp"
