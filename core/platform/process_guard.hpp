#pragma once
// Keeps the service's own memory to itself. Agents run as the same user as
// the service, and without this any of them could read the service's
// environment (where the owner token may have come from), its memory, or
// attach a debugger to it.

namespace korva {

// Marks the calling process as not dumpable: other processes of the same
// user can no longer read its /proc files that show memory or environment,
// nor trace it, and it leaves no core file. The mark is cleared by exec, so
// every program that wants it sets it for itself. False when the system
// refused.
bool forbid_process_inspection();

// Whether the calling process is dumpable (what the mark above turns off).
bool process_is_dumpable();

}  // namespace korva
