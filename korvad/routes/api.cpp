#include "korvad/routes/api.hpp"

namespace korva {

ApiReply handle_api(bool, std::string_view, std::string_view, std::string_view, const std::optional<std::string>&) {
  return error_reply(503, "rules_not_verified");
}

}  // namespace korva
