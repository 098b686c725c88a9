#pragma once
// The routes agents report their tool calls through: /v1/hook/pre decides
// a proposed call, /v1/hook/post settles its spend and remembers what the
// agent has just read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/action/lineage_writer.hpp"
#include "core/action/tool_call.hpp"
#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;
enum class AgentMessageKind : std::uint8_t;

// A 200 deny with no ask and the texts of the message kind.
ApiReply hook_deny_reply(AgentMessageKind kind, std::string_view reason);

// Each hook route serves the agent the dispatcher found for the call. The
// hook body's own readers (the tool call, its tool-use id, project folder
// and pass hint) are in core/action/tool_call.hpp. The pre-hook takes its
// body by value so that the tool's input, which may be megabytes, moves into
// the call instead of being copied.
ApiReply hook_pre_route(Engine& engine, std::string_view agent, Json body, std::int64_t now, std::int64_t offset);
// The three routes that record what an agent read do so through the sink:
// the service queues it for its lineage writer, tests may store at once.
ApiReply hook_post_route(Engine& engine, std::string_view agent, const Json& body, std::int64_t now,
                         const LineageSink& sink = {});
ApiReply hook_prompt_route(Engine& engine, std::string_view agent, const Json& body, std::int64_t now,
                           std::int64_t offset, const LineageSink& sink = {});
ApiReply hook_message_route(Engine& engine, std::string_view agent, const Json& body, std::int64_t now,
                            std::int64_t offset, const LineageSink& sink = {});

}  // namespace korva
