#include "korvad/routes/dispatch.hpp"

#include <array>
#include <utility>
#include <vector>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

struct RouteRow {
  std::string_view method;
  std::string_view path;
  ApiRoute route;
  RouteCaller caller;
  NoEngine no_engine;
};

constexpr std::array kRoutes = {
#define KORVA_ROUTE_ROW(method, path, caller, no_engine, name, handler, page) \
  RouteRow{method, path, ApiRoute::name, RouteCaller::caller, NoEngine::no_engine},
    KORVA_API_ROUTES(KORVA_ROUTE_ROW)
#undef KORVA_ROUTE_ROW
};
static_assert(kRoutes.size() == kApiRouteCount);

constexpr std::size_t kMaxAgentIdBytes = 64;
constexpr std::string_view kUnknownMcpAgent = "mcp:unknown";

void collapse_repeated_members(Json& value) {
  if (value.is_array()) {
    for (Json& element : value.as_array()) collapse_repeated_members(element);
    return;
  }
  if (!value.is_object()) return;
  Json::Object kept;
  for (Json::Member& member : value.as_object()) {
    collapse_repeated_members(member.second);
    bool replaced = false;
    for (Json::Member& earlier : kept) {
      if (earlier.first == member.first) {
        // The last value wins, in the place the member was first given.
        earlier.second = std::move(member.second);
        replaced = true;
        break;
      }
    }
    if (!replaced) kept.push_back(std::move(member));
  }
  const JsonPos pos = value.pos();
  value = Json(std::move(kept));
  value.set_pos(pos);
}

bool is_agent_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '.' || c == '_';
}

std::string mcp_agent(const Json& body) {
  const Json* agent = body.find("agent");
  if (agent == nullptr || !agent->is_string()) return std::string(kUnknownMcpAgent);
  const std::string& id = agent->as_string();
  if (id.size() > kMaxAgentIdBytes || !id.starts_with("mcp:")) return std::string(kUnknownMcpAgent);
  for (char c : id) {
    if (!is_agent_id_char(c)) return std::string(kUnknownMcpAgent);
  }
  return id;
}

}  // namespace

SplitTarget split_target(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

std::string_view query_param(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return piece.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

Json request_body_value(std::string_view body) {
  if (body.empty()) return Json::object();
  auto parsed = parse_json(body);
  if (!parsed) return Json();
  collapse_repeated_members(*parsed);
  return std::move(*parsed);
}

std::string claimed_agent(const Json& body) {
  const Json* connector = body.find("connector");
  if (connector != nullptr && connector->is_string()) {
    if (connector->as_string() == "openclaw") return "openclaw";
    if (connector->as_string() == "mcp") return mcp_agent(body);
  }
  return "claude-code";
}

std::string engine_agent_id(std::string_view registry_id) {
  if (registry_id == "claude-code" || registry_id == "openclaw") return std::string(registry_id);
  return "mcp:" + std::string(registry_id);
}

std::optional<ApiRouteEntry> find_api_route(std::string_view method, std::string_view path) {
  for (const RouteRow& row : kRoutes) {
    if (row.method == method && row.path == path) {
      return ApiRouteEntry{row.route, row.caller == RouteCaller::owner, row.no_engine};
    }
  }
  return std::nullopt;
}

// Refused to callers other than the owner whatever the method, so a wrong
// method does not tell a stranger whether the path exists.
bool is_owner_path(std::string_view path) {
  for (const RouteRow& row : kRoutes) {
    if (row.caller == RouteCaller::owner && row.path == path) return true;
  }
  return false;
}

}  // namespace korva
