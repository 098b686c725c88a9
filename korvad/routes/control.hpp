#pragma once
// The owner's controls of the whole service: pause the small questions,
// pause the service as a whole, end either pause, stop everything and
// resume after a stop. All need a loaded engine; without one they answer
// 503 rules_not_verified and change nothing.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

// `secs` when it is a JSON integer that fits a signed 64-bit number; none
// for anything else (a string, a fraction, null, a number out of range) and
// for a body that is not an object.
std::optional<std::int64_t> body_integer(const Json& body, std::string_view name);

ApiReply pause_route(Engine& engine, const Json& body, std::int64_t now);
ApiReply korva_pause_route(Engine& engine, const Json& body, std::int64_t now);
ApiReply korva_resume_route(Engine& engine, std::int64_t now);
ApiReply pause_end_route(Engine& engine, std::int64_t now);
// A failure is also written to korvad.log of the data folder: a stop that
// the next restart would undo must not go unnoticed.
ApiReply kill_route(Engine& engine, const std::filesystem::path& data_dir, std::int64_t now);
ApiReply resume_route(Engine& engine, std::int64_t now);

}  // namespace korva
