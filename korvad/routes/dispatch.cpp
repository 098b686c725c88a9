/*
 * Finds the route for a request and reads the parts of it that routing needs. The table is built
 * at compile time from KORVA_API_ROUTES and searched from the top, so the first matching row wins
 * and row order matters. Each search goes through the same segment matcher, which can also collect
 * the values named in a path. The other functions split the target, parse the body and work out
 * which agent a body claims to come from.
 */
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
  RouteQuery query;
  ApiRoute route;
  RouteCaller caller;
  NoEngine no_engine;
};

// The macro picks out the columns a row needs and ignores the handler and page columns. The
// assertion below stops the build if the number of rows and kApiRouteCount drift apart.
constexpr std::array kRoutes = {
#define KORVA_ROUTE_ROW(method, path, query, caller, no_engine, name, handler, page) \
  RouteRow{method, path, RouteQuery::query, ApiRoute::name, RouteCaller::caller, NoEngine::no_engine},
    KORVA_API_ROUTES(KORVA_ROUTE_ROW)
#undef KORVA_ROUTE_ROW
};
static_assert(kRoutes.size() == kApiRouteCount);

// The part of the target a row compares: the path before the query, or the
// whole target for a row that takes no query.
std::string_view compared_part(const RouteRow& row, std::string_view target) {
  return row.query == RouteQuery::any ? split_target(target).path : target;
}

bool row_takes(const RouteRow& row, std::string_view method, std::string_view target, RouteParams* params) {
  if (row.method != "*" && row.method != method) return false;
  return route_path_matches(row.path, compared_part(row, target), params);
}

// Every caller kind other than `anyone` is reported as restricted.
ApiRouteEntry entry_of(const RouteRow& row) {
  return ApiRouteEntry{row.route, row.caller != RouteCaller::anyone, row.no_engine};
}

constexpr std::size_t kMaxAgentIdBytes = 64;
constexpr std::string_view kUnknownMcpAgent = "mcp:unknown";

// Leaves one value per name at each level, so later lookups cannot depend on which repeat they
// meet: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. Nested values are cleaned before they are
// moved.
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
  // Assigning the new object replaces the whole value, so its position is saved first and put back
  // after.
  const JsonPos pos = value.pos();
  value = Json(std::move(kept));
  value.set_pos(pos);
}

bool is_agent_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '.' || c == '_';
}

// A claimed id that breaks a rule is not an error; it becomes `mcp:unknown`. The 64 bytes include
// the `mcp:` prefix, which leaves 60 for the name.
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
    // The `=` must come right after the name, so a search for `x` in `xy=1&x=2` skips the first
    // piece and gives 2. The first match wins, the value is not decoded, and an empty value looks
    // the same as a missing one.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return piece.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

Json request_body_value(std::string_view body) {
  // An empty body counts as an object without members, while one that does not parse gives a
  // default Json, so handlers can tell the two apart.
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
  // A missing, non-string or unknown connector also ends here.
  return "claude-code";
}

std::string engine_agent_id(std::string_view registry_id) {
  if (registry_id == "claude-code" || registry_id == "openclaw") return std::string(registry_id);
  return "mcp:" + std::string(registry_id);
}

std::string_view RouteParams::get(std::string_view name) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return values[i];
  }
  return {};
}

// Compares segment by segment. A `{name}` segment takes any one segment, and a final `*` takes the
// rest, slashes included. `params` is written only after a full match, so a failed row leaves it
// untouched.
bool route_path_matches(std::string_view pattern, std::string_view path, RouteParams* params) {
  RouteParams found;
  while (true) {
    const std::size_t pattern_slash = pattern.find('/');
    const std::string_view want = pattern.substr(0, pattern_slash);
    if (want == "*" && pattern_slash == std::string_view::npos) break;  // takes whatever is left
    const std::size_t path_slash = path.find('/');
    const std::string_view have = path.substr(0, path_slash);
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      // Values past kMax still match but are not kept.
      if (found.count < RouteParams::kMax) {
        found.names[found.count] = want.substr(1, want.size() - 2);
        found.values[found.count] = have;
        ++found.count;
      }
    } else if (want != have) {
      return false;
    }
    // Both sides must run out of segments together: `/a/{id}` takes `/a/7` but not `/a/7/b`.
    if ((pattern_slash == std::string_view::npos) != (path_slash == std::string_view::npos)) return false;
    if (pattern_slash == std::string_view::npos) break;
    pattern.remove_prefix(pattern_slash + 1);
    path.remove_prefix(path_slash + 1);
  }
  if (params != nullptr) *params = found;
  return true;
}

std::optional<ApiRouteEntry> find_api_route(std::string_view method, std::string_view target) {
  for (const RouteRow& row : kRoutes) {
    if (row_takes(row, method, target, nullptr)) return entry_of(row);
  }
  return std::nullopt;
}

std::optional<ApiRouteEntry> find_route_for(std::string_view method, std::string_view target, bool owner,
                                            RouteParams& params) {
  for (const RouteRow& row : kRoutes) {
    // Restricted rows are skipped rather than refused, so for other callers they are as good as
    // absent and a later open row can still match.
    if (!owner && row.caller != RouteCaller::anyone) continue;
    if (row_takes(row, method, target, &params)) return entry_of(row);
  }
  return std::nullopt;
}

// Refused to callers other than the owner whatever the method, so a wrong
// method does not tell a stranger whether the path exists.
bool is_owner_path(std::string_view path) {
  for (const RouteRow& row : kRoutes) {
    // Rows that take no query are left out because they compare the whole target, and a bare path
    // cannot show whether a query followed. is_owner_target covers them.
    if (row.caller == RouteCaller::owner && row.query == RouteQuery::any && route_path_matches(row.path, path)) {
      return true;
    }
  }
  return false;
}

bool is_owner_target(std::string_view target) {
  for (const RouteRow& row : kRoutes) {
    if (row.caller == RouteCaller::owner && route_path_matches(row.path, compared_part(row, target))) return true;
  }
  return false;
}

}  // namespace korva
