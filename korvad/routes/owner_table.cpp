#include "korvad/routes/owner_table.hpp"

#include "core/platform/clock.hpp"
#include "korvad/routes/lane.hpp"
#include "korvad/routes/phone.hpp"

namespace korva {

std::optional<ApiReply> serve_owner_routes(ServiceContext& context, std::string_view method, std::string_view target,
                                           std::string_view body) {
  // The rows compare the whole target, query included, as the loop took it.
  const std::string_view path = target;
  if (path.starts_with("/v1/lane/")) {
    return lane_routes(context.data_dir, context.engine.get(), method, path, body, unix_now());
  }
  if (path.starts_with("/v1/phone/")) {
    PhoneLink* link = context.background.phone_link ? context.background.phone_link->link.get() : nullptr;
    return phone_routes(link, context.data_dir, method, path, body, unix_now());
  }
  return std::nullopt;
}

}  // namespace korva
