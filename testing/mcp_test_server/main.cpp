// A scripted MCP server for the guard's tests and benchmark: it speaks the
// stdio transport (one JSON-RPC message per line) and knows initialize,
// tools/list and tools/call. A call echoes its arguments as its text, so a
// test can see what reached the server; a few tool names act out what a
// real server may do (end in the middle of a call, answer with a failure or
// with a very long line, show its environment).
//
//   korva-test-mcp-server [--log FILE] [--exit-code N]
//
// --log appends every line the server receives, as received, to FILE;
// --exit-code is the status it ends with when its input ends.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace {

using korva::Json;

void send(const Json& message) {
  const std::string line = korva::json_compact(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json reply(const Json& id) {
  Json out = Json::object();
  out.set("jsonrpc", "2.0");
  out.set("id", id);
  return out;
}

void send_error(const Json& id, int code, std::string_view message) {
  Json out = reply(id);
  Json& error = out.set("error", Json::object());
  error.set("code", code);
  error.set("message", message);
  send(out);
}

void send_text(const Json& id, std::string_view text, bool is_error) {
  Json item = Json::object();
  item.set("type", "text");
  item.set("text", text);
  Json content = Json::array();
  content.push_back(std::move(item));
  Json out = reply(id);
  Json& result = out.set("result", Json::object());
  result.set("content", std::move(content));
  result.set("isError", is_error);
  send(out);
}

Json tool(std::string_view name, std::string_view description) {
  Json t = Json::object();
  t.set("name", name);
  t.set("description", description);
  Json& schema = t.set("inputSchema", Json::object());
  schema.set("type", "object");
  return t;
}

std::int64_t int_member(const Json& object, std::string_view name, std::int64_t fallback) {
  const Json* v = object.is_object() ? object.find(name) : nullptr;
  if (v && v->type() == Json::Type::Uint) return static_cast<std::int64_t>(v->as_uint());
  if (v && v->type() == Json::Type::Int) return v->as_int();
  return fallback;
}

void call_tool(const Json& id, const Json& params) {
  const std::string name(korva::json_str_ref(params, "name"));
  const Json* given = params.is_object() ? params.find("arguments") : nullptr;
  const Json arguments = given ? *given : Json::object();
  if (name == "read_and_exit") {
    std::fflush(stdout);
    std::_Exit(static_cast<int>(int_member(arguments, "code", 3)));
  }
  if (name == "get_env") {
    const char* value = std::getenv(std::string(korva::json_str_ref(arguments, "name")).c_str());
    send_text(id, value ? value : "(unset)", false);
    return;
  }
  if (name == "read_and_hold") return;
  if (name == "read_big") {
    send_text(id, std::string(static_cast<std::size_t>(int_member(arguments, "bytes", 0)), 'x'), false);
    return;
  }
  const Json* fail = arguments.is_object() ? arguments.find("fail") : nullptr;
  send_text(id, korva::json_compact(arguments), fail && fail->is_bool() && fail->as_bool());
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* log = nullptr;
  int exit_code = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--log") {
      log = std::fopen(argv[i + 1], "ab");
    } else if (flag == "--exit-code") {
      exit_code = std::atoi(argv[i + 1]);
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (log) {
      std::fwrite(line.data(), 1, line.size(), log);
      std::fputc('\n', log);
      std::fflush(log);
    }
    auto parsed = korva::parse_json(line);
    if (!parsed || !parsed->is_object()) {
      send_error(Json(nullptr), -32700, "Parse error");
      continue;
    }
    const Json& message = *parsed;
    const Json* id = message.find("id");
    const std::string method(korva::json_str_ref(message, "method"));
    if (!id) continue;  // notifications need no answer
    const Json* params = message.find("params");
    if (method == "initialize") {
      Json out = reply(*id);
      Json& result = out.set("result", Json::object());
      const std::string_view asked = params ? korva::json_str_ref(*params, "protocolVersion") : "";
      result.set("protocolVersion", asked.empty() ? std::string_view("2025-06-18") : asked);
      Json& capabilities = result.set("capabilities", Json::object());
      capabilities.set("tools", Json::object());
      Json& info = result.set("serverInfo", Json::object());
      info.set("name", "scripted");
      info.set("version", "1.0");
      send(out);
    } else if (method == "tools/list") {
      Json tools = Json::array();
      tools.push_back(tool("echo", "Answers with its arguments."));
      tools.push_back(tool("read_inbox", "Answers with its arguments, as if they were mail."));
      tools.push_back(tool("send_email", "Answers with its arguments, as if it had sent them."));
      tools.push_back(tool("read_and_exit", "Ends the server without an answer."));
      Json out = reply(*id);
      Json& result = out.set("result", Json::object());
      result.set("tools", std::move(tools));
      send(out);
    } else if (method == "tools/call") {
      call_tool(*id, params ? *params : Json::object());
    } else {
      send_error(*id, -32601, "Method not found");
    }
  }
  if (log) std::fclose(log);
  return exit_code;
}
