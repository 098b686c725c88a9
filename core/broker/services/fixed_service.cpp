/*
 * Looks a wire id up by a linear scan of the constant table.
 */
#include "core/broker/services/fixed_service.hpp"

namespace korva {

const FixedServiceRow* find_fixed_service(std::string_view id) {
  // Bound by reference, so the returned pointer is into the static table and never dangles.
  for (const FixedServiceRow& row : kFixedServices) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace korva
