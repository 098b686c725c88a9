#pragma once
// Three owner routes the request loop serves itself: the registered agents
// (with the agents the engine knows that are not registered), how well each
// service is covered, and the device's name and kind.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct BrokerState;
struct Engine;

// GET /v1/agents: {"agents": [...], "legacy": [...]}. The engine may be
// missing; then legacy is empty.
ApiReply agents_route(Engine* engine, const std::filesystem::path& data_dir, std::int64_t now,
                      std::int64_t utc_offset);

// Sets `partly_covered` true on each agent of the list (an array of
// objects) that is an MCP client with some of its servers behind Korva and
// some not, as its server list under `home` reads now. `id_member` names the
// member holding the agent's id as the engine knows it ("mcp:<client>").
void mark_partly_covered(Json* agents, std::string_view id_member, const std::filesystem::path& home);

// GET /v1/coverage: {"rows": [...]}, or 503 rules_not_verified without an
// engine. `broker` is the running broker's state, null while the broker is
// off; its connections make mail and documents strongly covered.
ApiReply coverage_route(Engine* engine, std::int64_t now, const BrokerState* broker = nullptr);

// /v1/device, any method: POST sets or clears the name first.
ApiReply device_route(const std::filesystem::path& data_dir, std::string_view method, std::string_view body);

}  // namespace korva
