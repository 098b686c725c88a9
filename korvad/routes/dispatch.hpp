#pragma once
// What the API dispatcher works out before any route runs: the target split
// into path and query, the body as a JSON value, the agent a call claims to
// speak for, and the row of the route table (core/model/route_table.hpp)
// that takes a method and target.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/model/route_table.hpp"

namespace korva {

struct SplitTarget {
  std::string_view path;
  std::string_view query;  // after the first '?'; empty without one
};

SplitTarget split_target(std::string_view target);

// The value of the first '&'-separated piece of the query that starts with
// `name` and '=', as it stands (no percent-decoding); empty when none does.
std::string_view query_param(std::string_view query, std::string_view name);

// The body as routes read it: {} for an empty body, null for one that is not
// JSON. A member given twice in an object counts once, with its last value,
// at every depth, so every reader of the body sees the same member.
Json request_body_value(std::string_view body);

// The agent the call speaks for: "openclaw" for the connector "openclaw";
// for the connector "mcp" the body's `agent` when it is a well-formed
// "mcp:" id of at most 64 bytes, else "mcp:unknown"; otherwise
// "claude-code".
std::string claimed_agent(const Json& body);

// The engine's id of a registered agent: "claude-code" and "openclaw" as
// they are, any other id with "mcp:" in front.
std::string engine_agent_id(std::string_view registry_id);

// One name for each row of the route table, in the table's order.
enum class ApiRoute : std::uint8_t {
#define KORVA_ROUTE_NAME(method, path, query, caller, no_engine, name, handler, page) name,
  KORVA_API_ROUTES(KORVA_ROUTE_NAME)
#undef KORVA_ROUTE_NAME
};

inline constexpr std::size_t kApiRouteCount = 0
#define KORVA_ROUTE_ONE(method, path, query, caller, no_engine, name, handler, page) +1
    KORVA_API_ROUTES(KORVA_ROUTE_ONE)
#undef KORVA_ROUTE_ONE
    ;

// The `{name}` segments of a row's path, each with what stood there in the
// request's path, as it stands (never decoded).
struct RouteParams {
  static constexpr std::size_t kMax = 4;
  std::array<std::string_view, kMax> names{};
  std::array<std::string_view, kMax> values{};
  std::size_t count = 0;

  // The value of the named segment; empty when the row has none so named.
  std::string_view get(std::string_view name) const;
};

struct ApiRouteEntry {
  ApiRoute route;
  bool owner_only = true;
  NoEngine no_engine = NoEngine::refuse;
};

// Whether a row's path takes the request's path: segment by segment, a
// `{name}` segment taking any one segment and a last "*" whatever follows.
// The values of the `{name}` segments go to `params` when given.
bool route_path_matches(std::string_view pattern, std::string_view path, RouteParams* params = nullptr);

// The first row that takes this method and target, whoever calls; none
// when no row does.
std::optional<ApiRouteEntry> find_api_route(std::string_view method, std::string_view target);

// The first row that takes this method and target and that the caller may
// call, with the values of its `{name}` segments; none when no row does.
std::optional<ApiRouteEntry> find_route_for(std::string_view method, std::string_view target, bool owner,
                                            RouteParams& params);

// One of the paths only the owner may call, whatever the method and the
// query: the path of a row for the owner that takes any query.
bool is_owner_path(std::string_view path);

// What a caller other than the owner hears on this target when no row it
// may call takes it: whether some row for the owner (not one the owner
// alone may see) takes the target whatever the method, so that the answer
// is 403 owner_only rather than 404 not_found.
bool is_owner_target(std::string_view target);

}  // namespace korva
