#pragma once
#include "core/engine/high.hpp"
