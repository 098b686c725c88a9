#pragma once
// The routes agents report their tool calls through: /v1/hook/pre decides
// a proposed call, /v1/hook/post settles its spend and remembers what the
// agent has just read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;
struct PassHint;
enum class AgentMessageKind : std::uint8_t;

// A 200 deny with no ask and the texts of the message kind.
ApiReply hook_deny_reply(AgentMessageKind kind, std::string_view reason);

// The tool call as Claude Code names it: OpenClaw's tool names and inputs
// are translated (a name is looked up without white space or invisible
// characters at its ends); other callers' calls pass as sent (an absent
// input is {}).
struct HookToolCall {
  // None when the body names no tool, or when an OpenClaw input's members
  // name different values for the one the tool takes.
  std::optional<std::string> tool_name;
  Json tool_input;
};
HookToolCall hook_tool_call(const Json& body);

// The tool-use id kept for the decision: 1 to 128 letters, digits, '_',
// '-', '.' or ':'.
std::optional<std::string> usable_tool_use_id(const Json& body);

// The body's project folder as a path key, unless it is too short to be a
// project, a bare drive, or the person's home folder.
std::optional<std::string> hook_project_root(const Json& body);

// The pass hint for an agent whose id begins "mcp:connect-": the body's
// `pass` description, or an unknown delete when it is missing or does not
// read. None for every other agent.
std::optional<PassHint> hook_pass_hint(std::string_view agent, const Json& body);

ApiReply hook_pre_route(Engine* engine, const Json& body, std::int64_t now, std::int64_t offset);
ApiReply hook_post_route(Engine* engine, const Json& body, std::int64_t now);
ApiReply hook_prompt_route(Engine* engine, const Json& body, std::int64_t now, std::int64_t offset);
ApiReply hook_message_route(Engine* engine, const Json& body, std::int64_t now, std::int64_t offset);

}  // namespace korva
