#include "tools/korva/mcp_message.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/json_read.hpp"

namespace korva::mcp {
namespace {

constexpr std::string_view kToolsCall = "tools/call";

// A member name as a server that matches names without regard to case
// reads it: ASCII letters lower-cased, and the few other letters whose case
// folding lands on an ASCII one (the long s, the Kelvin sign, the dotted
// capital I and the dotless i) taken as that letter.
std::string folded_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::string_view rest = name.substr(i);
    if (rest.starts_with("\xC5\xBF")) {  // U+017F
      out += 's';
      ++i;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A
      out += 'k';
      i += 2;
    } else if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {  // U+0130, U+0131
      out += 'i';
      ++i;
    } else {
      const char c = name[i];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// True when some object, at any depth, names a member twice, also when the
// two names differ only in case: a server that matches names that way keeps
// one of them, and the guard cannot tell which. Names are sorted per
// object, so a hostile object with many members costs n log n.
bool has_repeated_member(const Json& value) {
  if (value.is_array()) {
    return std::ranges::any_of(value.as_array(), [](const Json& e) { return has_repeated_member(e); });
  }
  if (!value.is_object()) return false;
  const Json::Object& members = value.as_object();
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const Json::Member& m : members) names.push_back(folded_name(m.first));
  std::ranges::sort(names);
  if (std::ranges::adjacent_find(names) != names.end()) return true;
  return std::ranges::any_of(members, [](const Json::Member& m) { return has_repeated_member(m.second); });
}

constexpr std::string_view kMessageMembers[] = {"jsonrpc", "id", "method", "params"};
constexpr std::string_view kCallParamMembers[] = {"name", "arguments"};

// True when the object names one of `names` in another case: the guard
// reads only the exact name, a server that ignores case reads this one.
bool has_miscased_member(const Json& object, std::span<const std::string_view> names) {
  if (!object.is_object()) return false;
  return std::ranges::any_of(object.as_object(), [&](const Json::Member& m) {
    const std::string folded = folded_name(m.first);
    return folded != m.first && std::ranges::find(names, folded) != names.end();
  });
}

// A message the guard reads one way and a server that ignores the case of
// member names another: its method, id or params, or the tool call's name
// or arguments, spelled in another case.
bool has_miscased_call_member(const Json& message) {
  if (has_miscased_member(message, kMessageMembers)) return true;
  const Json* params = message.is_object() ? message.find("params") : nullptr;
  return params && has_miscased_member(*params, kCallParamMembers);
}

bool is_tool_call(const Json& message) {
  if (!message.is_object()) return false;
  const Json* method = message.find("method");
  return method && method->is_string() && method->as_string() == kToolsCall;
}

// A method name that a server reading C strings takes for tools/call: the
// text before its first NUL is the method's name, whatever follows.
bool cut_to_tool_call(const Json& message) {
  if (!message.is_object()) return false;
  const Json* method = message.find("method");
  if (!method || !method->is_string()) return false;
  const std::string& text = method->as_string();
  const std::size_t nul = text.find('\0');
  return nul != std::string::npos && std::string_view(text).substr(0, nul) == kToolsCall;
}

// True when a batch element is, or may be taken for, a tool call: a nested
// batch is not read here, so it counts as one.
bool batch_holds_call(const Json& element) {
  return element.is_array() || is_tool_call(element) || cut_to_tool_call(element) ||
         has_miscased_member(element, kMessageMembers);
}

// A tool name with a control character in it names one tool to a server
// that stops at a NUL or drops such bytes, and another to the decision.
bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Line readers that follow text conventions (universal newlines) end a line
// at a lone carriage return too: a line break there would let one line
// carry a second message that the guard reads as part of the first. A
// single carriage return before the line feed is the usual CR LF ending.
bool has_inner_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.find('\r') != std::string_view::npos;
}

std::optional<Json> id_of(const Json& message) {
  const Json* id = message.is_object() ? message.find("id") : nullptr;
  if (!id) return std::nullopt;
  return *id;
}

ClientLine refuse(std::string reply, std::string reason) {
  ClientLine out;
  out.kind = ClientLine::Kind::Refuse;
  out.reply = std::move(reply);
  out.reason = std::move(reason);
  return out;
}

// A tool call that cannot be read as one is answered as a failed tool call
// when it has an id, and dropped when it was sent as a notification.
ClientLine unreadable_call(const std::optional<Json>& id) {
  const std::string reason = "a tool call without a readable tool name";
  if (!id) return refuse("", reason);
  return refuse(tool_error_line(*id,
                                "Korva could not read this tool call (its params need a tool name), so it did NOT "
                                "run."),
                reason);
}

ClientLine read_call(const Json& message) {
  const std::optional<Json> id = id_of(message);
  const Json* params = message.find("params");
  if (!params || !params->is_object()) return unreadable_call(id);
  const Json* name = params->find("name");
  if (!name || !name->is_string() || name->as_string().empty() || has_control_byte(name->as_string())) {
    return unreadable_call(id);
  }
  ClientLine out;
  out.kind = ClientLine::Kind::Call;
  out.call.id = id;
  if (id) out.call.id_key = json_compact(*id);
  out.call.tool = name->as_string();
  const Json* arguments = params->find("arguments");
  out.call.arguments = arguments ? *arguments : Json::object();
  return out;
}

void append_text(std::string& out, const std::string& text) {
  if (!out.empty()) out += '\n';
  out += text;
}

void read_content(const Json& content, std::string& text) {
  for (const Json& item : content.as_array()) {
    if (!item.is_object()) continue;
    const std::string_view type = json_str_ref(item, "type");
    if (type == "text") {
      if (const Json* t = item.find("text"); t && t->is_string()) append_text(text, t->as_string());
    } else if (type == "resource") {
      const Json* resource = item.find("resource");
      const Json* t = resource && resource->is_object() ? resource->find("text") : nullptr;
      if (t && t->is_string()) append_text(text, t->as_string());
    }
  }
}

}  // namespace

ClientLine read_client_line(std::string_view line) {
  if (has_inner_carriage_return(line)) {
    return refuse(rpc_error_line(std::nullopt, kParseError,
                                 "Parse error: Korva passes on only messages that end their line at a line feed"),
                  "a line broken by a carriage return");
  }
  auto parsed = parse_json(line);
  if (!parsed) {
    if (line.find('{') == std::string_view::npos) return ClientLine{};
    return refuse(rpc_error_line(std::nullopt, kParseError,
                                 "Parse error: Korva passes on only messages it can read as JSON"),
                  "a line that opens an object but is not JSON");
  }
  const Json& message = *parsed;
  if (has_repeated_member(message)) {
    // The id itself may be one of the repeated members: then it is null.
    std::optional<Json> reply_id;
    if (message.is_object() &&
        std::ranges::count_if(message.as_object(), [](const Json::Member& m) { return m.first == "id"; }) == 1) {
      reply_id = *message.find("id");
    }
    return refuse(rpc_error_line(reply_id, kInvalidRequest,
                                 "Invalid request: Korva does not pass on a message that names a member twice"),
                  "a message that names a member twice");
  }
  if (message.is_array()) {
    if (!std::ranges::any_of(message.as_array(), batch_holds_call)) return ClientLine{};
    // Every request of the batch gets an answer; the batch goes nowhere.
    Json replies = Json::array();
    for (const Json& element : message.as_array()) {
      const std::optional<Json> id = id_of(element);
      if (!id) continue;
      if (auto one = parse_json(rpc_error_line(
              id, kInvalidRequest, "Invalid request: Korva does not pass on tool calls sent in a batch; send each "
                                   "call on its own"))) {
        replies.push_back(std::move(*one));
      }
    }
    return refuse(replies.size() == 0 ? std::string() : json_compact(replies), "a batch that holds a tool call");
  }
  if (has_miscased_member(message, kMessageMembers) || (is_tool_call(message) && has_miscased_call_member(message))) {
    return refuse(rpc_error_line(id_of(message), kInvalidRequest,
                                 "Invalid request: Korva does not pass on a message whose member names differ in case "
                                 "from the protocol's"),
                  "a message with a member name in another case");
  }
  if (cut_to_tool_call(message)) {
    return refuse(rpc_error_line(id_of(message), kInvalidRequest,
                                 "Invalid request: Korva does not pass on a method name with a NUL in it"),
                  "a method name that is tools/call up to a NUL");
  }
  if (!is_tool_call(message)) return ClientLine{};
  return read_call(message);
}

std::string overlong_reply() {
  return rpc_error_line(std::nullopt, kInvalidRequest,
                        "Invalid request: Korva refuses messages longer than 16 MiB");
}

std::string rpc_error_line(const std::optional<Json>& id, int code, std::string_view message) {
  Json reply = Json::object();
  reply.set("jsonrpc", "2.0");
  reply.set("id", id ? *id : Json(nullptr));
  Json& error = reply.set("error", Json::object());
  error.set("code", code);
  error.set("message", message);
  return json_compact(reply);
}

std::string tool_error_line(const Json& id, std::string_view text) {
  Json item = Json::object();
  item.set("type", "text");
  item.set("text", text);
  Json content = Json::array();
  content.push_back(std::move(item));
  Json reply = Json::object();
  reply.set("jsonrpc", "2.0");
  reply.set("id", id);
  Json& result = reply.set("result", Json::object());
  result.set("content", std::move(content));
  result.set("isError", true);
  return json_compact(reply);
}

std::string server_label(std::string_view server) {
  std::string out;
  out.reserve(server.size());
  for (char c : server) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out += c;
  }
  return out;
}

std::string guarded_tool_name(std::string_view label, std::string_view tool) {
  std::string name = "mcp__";
  name += label;
  name += "__";
  name += tool;
  return name;
}

std::optional<ServerReply> read_server_reply(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& message = *parsed;
  const Json* id = message.find("id");
  if (!id || message.find("method")) return std::nullopt;
  const Json* result = message.find("result");
  const Json* error = message.find("error");
  if (!result && !error) return std::nullopt;

  ServerReply reply;
  reply.id_key = json_compact(*id);
  if (error) {
    reply.failed = true;
    const Json* text = error->is_object() ? error->find("message") : nullptr;
    if (text && text->is_string()) reply.text = text->as_string();
    return reply;
  }
  if (!result->is_object()) return reply;
  if (const Json* is_error = result->find("isError"); is_error && is_error->is_bool()) {
    reply.failed = is_error->as_bool();
  }
  const Json* content = result->find("content");
  if (content && content->is_array()) {
    read_content(*content, reply.text);
  }
  // Structured results are read by the agent as well.
  if (const Json* structured = result->find("structuredContent"); structured && !structured->is_null()) {
    append_text(reply.text, json_compact(*structured));
  }
  return reply;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace korva::mcp
