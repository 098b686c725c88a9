#pragma once
// The work the request loop does between requests on the main thread, each
// step on its own trigger. The steps belong to subsystems the service does
// not hold yet, so a pass has nothing to do for now.

#include "korvad/service_context.hpp"

namespace korva {

class Housekeeping {
 public:
  // Runs the steps that are due; never blocks and never stops the loop.
  void run_due_steps(ServiceContext& context);
};

}  // namespace korva
