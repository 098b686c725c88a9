#include "korvad/routes/owner_table.hpp"

namespace korva {

std::optional<ApiReply> serve_owner_routes(ServiceContext&, std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace korva
