#pragma once
// What the engine does once an agent reports that a call has run: the spend
// the decision reserved for it is settled, and what the call read is
// remembered as content the agent did not write.

#include <cstdint>
#include <expected>
#include <string>

#include "core/action/lineage_writer.hpp"
#include "core/action/tool_call.hpp"

namespace korva {

struct Engine;

// Settles the reservation the decision made for the call (committed when the
// call went through, released when it failed; a failed call with none is
// noted as a refused release), then records what a reading tool brought back
// through the sink with its origin: files read (a secret file by its name),
// the web, the shell and MCP tools are untrusted from now on. The error is
// the text of a ledger or lineage write that failed.
std::expected<void, std::string> engine_after_call(Engine& engine, const CallReport& report, std::int64_t now,
                                                   const LineageSink& sink);

}  // namespace korva
