#pragma once
// POST /v1/reload: open the engine again from the data folder.

#include <string>

#include "korvad/api_reply.hpp"
#include "korvad/service_context.hpp"

namespace korva {

// Opens a new engine over the context's data folder. On success it takes
// the old one's place: {"ok":true}. On failure the old engine is dropped all
// the same, since rules that no longer check out must stop counting at once:
// {"ok":false,"error": the opening error's text}. Runs with or without a
// loaded engine.
ApiReply reload_route(ServiceContext& context);

class EngineOpenError;

// The line start-up and /v1/reload write when the engine cannot be opened:
// "korvad: " and the error's text, then what the person can do about it.
std::string engine_open_failure_line(const EngineOpenError& error);

}  // namespace korva
