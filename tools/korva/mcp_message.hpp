#pragma once
// The MCP messages the guard looks at, one line of the stdio transport at a
// time: which client lines are tool calls that need Korva's decision, which
// pass through untouched and which are refused, and which server lines are
// replies to calls the guard let through. Pure functions, so every hostile
// line can be tried without a process around it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva::mcp {

// A line longer than this is never held in memory whole: it is refused and
// its bytes are dropped up to the next line break.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} * 1024 * 1024;

// The JSON-RPC error codes the guard answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;

// One tools/call as the client sent it.
struct ToolCall {
  std::optional<Json> id;  // none for a call sent as a notification
  std::string id_key;      // the id as compact JSON; empty without an id
  std::string tool;        // params.name
  Json arguments;          // params.arguments; an empty object when absent
};

// What the guard does with a line from the client.
struct ClientLine {
  enum class Kind {
    Forward,  // not a tool call: to the server as it came
    Call,     // a tool call: to the server only if Korva allows it
    Refuse,   // never to the server; `reply` (when not empty) to the client
  };
  Kind kind = Kind::Forward;
  ToolCall call;
  std::string reply;   // one line without its line break
  std::string reason;  // why it was refused, one line without message content
};

// Sorts one line (without its line break). A line that is not JSON passes
// only when it holds no '{': a line that could open an object the guard
// cannot read might be a tool call to a lenient server, so it is refused
// rather than passed unseen. A message with a repeated member name anywhere
// is refused too: the server may read the other copy than the guard did. So
// is a line with a carriage return anywhere but just before its end, which
// some servers take for a line break, and a method that is "tools/call" up
// to a NUL. A batch that holds a tool call (or a batch inside it) is refused
// whole, and a tool call whose params cannot be read, or whose tool name
// holds a control character, never reaches the server.
ClientLine read_client_line(std::string_view line);

// The reply the client gets for an over-long line.
std::string overlong_reply();

// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE}}; a null
// id when `id` is none.
std::string rpc_error_line(const std::optional<Json>& id, int code, std::string_view message);

// A tool result that tells the agent the call did not run:
// {"jsonrpc":"2.0","id":ID,"result":{"content":[{"type":"text","text":TEXT}],"isError":true}}.
std::string tool_error_line(const Json& id, std::string_view text);

// The server's name as it goes into the tool name: a run of underscores
// becomes one, so "__" (which cuts an MCP tool name into server and tool)
// can only come from the guard itself.
std::string server_label(std::string_view server);

// "mcp__" + label + "__" + tool: the name the decision sees.
std::string guarded_tool_name(std::string_view server_label, std::string_view tool);

// A server line that answers a request.
struct ServerReply {
  std::string id_key;  // the id as compact JSON
  bool failed = false; // a JSON-RPC error, or a tool result with isError true
  std::string text;    // what the agent reads of it (below)
};

// Reads a server line as the answer to a request: a JSON object with an id
// and a result or an error and no method. Its text is every text item of
// the result's content, the text of every embedded resource and the
// structured content as compact JSON, joined by line breaks; for an error,
// the error's message. None for anything else.
std::optional<ServerReply> read_server_reply(std::string_view line);

// The text cut to at most `max_chars` characters (code points), never
// inside one.
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace korva::mcp
