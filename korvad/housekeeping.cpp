#include "korvad/housekeeping.hpp"

namespace korva {

void Housekeeping::run_due_steps(ServiceContext&) {}

}  // namespace korva
