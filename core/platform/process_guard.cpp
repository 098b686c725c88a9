#include "core/platform/process_guard.hpp"

#include <sys/prctl.h>

namespace korva {

bool forbid_process_inspection() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

bool process_is_dumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0; }

}  // namespace korva
