#pragma once
// The broker's refusals in the form each service's own client library reads
// as a refused request, with Korva's words and the ask id where that
// library shows them.

#include <string_view>

#include "core/foundation/json.hpp"

namespace korva {

struct ShapedRefusal {
  int status = 0;
  Json body;
};

// The refusal as the service's clients read one: the payment service's and
// Google's error objects, an exchange's own error body and status from its
// profile; any other service gets the refusal as it is.
ShapedRefusal shape_refusal(std::string_view service, ShapedRefusal refusal);

}  // namespace korva
