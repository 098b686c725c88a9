#pragma once
// The strict reader keeps every member of an object, a repeated key
// included, so that the readers that must refuse such a text can see it.

#include "core/foundation/json.hpp"

namespace korva {

// True when some object, at any depth, holds a key twice. Two readers may
// take different members of such a text, so a text from an outside party
// that repeats a key is refused wherever its meaning matters.
bool has_repeated_member(const Json& value);

}  // namespace korva
