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
  bool owner_only;
};

constexpr std::array kRoutes = {
    RouteRow{"POST", "/v1/hook/pre", ApiRoute::HookPre, false},
    RouteRow{"POST", "/v1/hook/prompt", ApiRoute::HookPrompt, false},
    RouteRow{"POST", "/v1/hook/effect", ApiRoute::HookEffect, false},
    RouteRow{"POST", "/v1/hook/post", ApiRoute::HookPost, false},
    RouteRow{"POST", "/v1/hook/message", ApiRoute::HookMessage, false},
    RouteRow{"POST", "/v1/asks/answer", ApiRoute::AsksAnswer, true},
    RouteRow{"POST", "/v1/asks/wait", ApiRoute::AsksWait, true},
    RouteRow{"GET", "/v1/asks/poll", ApiRoute::AsksPoll, false},
    RouteRow{"GET", "/v1/asks", ApiRoute::AsksList, true},
    RouteRow{"POST", "/v1/rules/simple", ApiRoute::RulesSimple, true},
    RouteRow{"POST", "/v1/rules/yaml", ApiRoute::RulesYaml, true},
    RouteRow{"POST", "/v1/rules", ApiRoute::RulesSave, true},
    RouteRow{"POST", "/v1/demo", ApiRoute::Demo, true},
    RouteRow{"POST", "/v1/answers/undo", ApiRoute::AnswersUndo, true},
    RouteRow{"POST", "/v1/answers/remove", ApiRoute::AnswersRemove, true},
    RouteRow{"POST", "/v1/spaces", ApiRoute::SpacesSave, true},
    RouteRow{"POST", "/v1/promote", ApiRoute::Promote, true},
    RouteRow{"GET", "/v1/answers", ApiRoute::Answers, true},
    RouteRow{"GET", "/v1/spaces", ApiRoute::Spaces, true},
    RouteRow{"GET", "/v1/promote/diff", ApiRoute::PromoteDiff, true},
    RouteRow{"POST", "/v1/learn/start", ApiRoute::LearnStart, true},
    RouteRow{"POST", "/v1/learn/propose", ApiRoute::LearnPropose, true},
    RouteRow{"POST", "/v1/learn/accept", ApiRoute::LearnAccept, true},
    RouteRow{"POST", "/v1/learn/dismiss", ApiRoute::LearnDismiss, true},
    RouteRow{"GET", "/v1/learn", ApiRoute::Learn, true},
    RouteRow{"POST", "/v1/pause", ApiRoute::Pause, true},
    RouteRow{"POST", "/v1/korva/pause", ApiRoute::KorvaPause, true},
    RouteRow{"POST", "/v1/korva/resume", ApiRoute::KorvaResume, true},
    RouteRow{"POST", "/v1/pause/end", ApiRoute::PauseEnd, true},
    RouteRow{"POST", "/v1/resume", ApiRoute::Resume, true},
    RouteRow{"POST", "/v1/kill", ApiRoute::Kill, true},
    RouteRow{"POST", "/v1/reload", ApiRoute::Reload, true},
    RouteRow{"POST", "/v1/pass/create", ApiRoute::PassCreate, true},
    RouteRow{"POST", "/v1/pass/revoke", ApiRoute::PassRevoke, true},
    RouteRow{"POST", "/v1/dial", ApiRoute::Dial, true},
    RouteRow{"GET", "/v1/pass", ApiRoute::PassList, true},
    RouteRow{"GET", "/v1/overview", ApiRoute::Overview, true},
    RouteRow{"GET", "/v1/activity", ApiRoute::Activity, true},
    RouteRow{"GET", "/v1/rules", ApiRoute::RulesStatus, true},
};

// Refused to callers other than the owner whatever the method, so a wrong
// method does not tell a stranger whether the path exists.
constexpr std::array<std::string_view, 31> kOwnerPaths = {
    "/v1/asks",           "/v1/pass",          "/v1/pass/create",   "/v1/pass/revoke",   "/v1/dial",
    "/v1/asks/answer",    "/v1/kill",          "/v1/reload",        "/v1/asks/wait",     "/v1/rules",
    "/v1/rules/simple",   "/v1/rules/yaml",    "/v1/answers",       "/v1/answers/undo",  "/v1/answers/remove",
    "/v1/spaces",         "/v1/promote",       "/v1/promote/diff",  "/v1/demo",          "/v1/learn",
    "/v1/learn/start",    "/v1/learn/propose", "/v1/learn/accept",  "/v1/learn/dismiss", "/v1/overview",
    "/v1/activity",       "/v1/pause",         "/v1/pause/end",     "/v1/korva/pause",   "/v1/korva/resume",
    "/v1/resume",
};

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
    if (row.method == method && row.path == path) return ApiRouteEntry{row.route, row.owner_only};
  }
  return std::nullopt;
}

bool is_owner_path(std::string_view path) {
  for (std::string_view owner_path : kOwnerPaths) {
    if (owner_path == path) return true;
  }
  return false;
}

}  // namespace korva
