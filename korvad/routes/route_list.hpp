#pragma once
// The service's API routes, one row each. The dispatcher (dispatch.cpp)
// finds a request's row here, the serving (api.cpp) answers for a missing
// engine and calls the row's handler, and the desktop application takes the
// paths its page may call from the same rows, so no second list has to agree
// with this one by hand. The file holds data only: it includes nothing of
// the service, and a handler is named by its identifier, which only the
// serving looks up.
//
// KORVA_API_ROUTES(ROW) expands ROW(method, path, caller, no_engine, name,
// handler, page) once for each route, in the order the dispatcher tries
// them (method and path are compared whole, byte for byte):
//   caller     owner: the owner's token only; anyone: any valid token
//   no_engine  what a call gets while no engine is loaded (NoEngine below)
//   name       the route's ApiRoute
//   handler    the serving's function for the route (api.cpp)
//   page       how the desktop page reaches the route (PageReach below)
//
// KORVA_HANDED_ON_FAMILIES(FAMILY) expands FAMILY(path) for each family of
// the owner's routes that the request loop hands to their own subsystems
// before the dispatcher (owner_table.cpp) and that the page may call: the
// path itself and every path under it.

#include <cstdint>

namespace korva {

enum class RouteCaller : std::uint8_t { owner, anyone };

enum class NoEngine : std::uint8_t {
  refuse,            // 503 rules_not_verified
  deny_hook,         // the pre-hook's deny with the reason RulesNotVerified
  poll_denied,       // the poll's "denied" with the texts of RulesNotVerified
  offline_overview,  // 200 with the overview's fixed offline form
  runs,              // the handler works without an engine
};

enum class PageReach : std::uint8_t {
  no,         // the page never calls it
  exact,      // this path only, with no query
  family,     // this path and every path under it, with any query
  in_family,  // through the family of a row whose path is its first part
};

}  // namespace korva

// clang-format off
#define KORVA_API_ROUTES(ROW) \
  ROW("POST", "/v1/hook/pre",       anyone, deny_hook,        HookPre,       serve_hook_pre,       no)        \
  ROW("POST", "/v1/hook/prompt",    anyone, refuse,           HookPrompt,    serve_hook_prompt,    no)        \
  ROW("POST", "/v1/hook/effect",    anyone, refuse,           HookEffect,    serve_hook_effect,    no)        \
  ROW("POST", "/v1/hook/post",      anyone, refuse,           HookPost,      serve_hook_post,      no)        \
  ROW("POST", "/v1/hook/message",   anyone, refuse,           HookMessage,   serve_hook_message,   no)        \
  ROW("POST", "/v1/asks/answer",    owner,  refuse,           AsksAnswer,    serve_asks_answer,    in_family) \
  ROW("POST", "/v1/asks/wait",      owner,  refuse,           AsksWait,      serve_asks_wait,      in_family) \
  ROW("GET",  "/v1/asks/poll",      anyone, poll_denied,      AsksPoll,      serve_asks_poll,      in_family) \
  ROW("GET",  "/v1/asks",           owner,  refuse,           AsksList,      serve_asks_list,      family)    \
  ROW("POST", "/v1/rules/simple",   owner,  refuse,           RulesSimple,   serve_rules_simple,   in_family) \
  ROW("POST", "/v1/rules/yaml",     owner,  refuse,           RulesYaml,     serve_rules_yaml,     in_family) \
  ROW("POST", "/v1/rules",          owner,  refuse,           RulesSave,     serve_rules_save,     family)    \
  ROW("POST", "/v1/demo",           owner,  refuse,           Demo,          serve_demo,           family)    \
  ROW("POST", "/v1/answers/undo",   owner,  refuse,           AnswersUndo,   serve_answers_undo,   in_family) \
  ROW("POST", "/v1/answers/remove", owner,  refuse,           AnswersRemove, serve_answers_remove, in_family) \
  ROW("POST", "/v1/spaces",         owner,  refuse,           SpacesSave,    serve_spaces_save,    family)    \
  ROW("POST", "/v1/promote",        owner,  refuse,           Promote,       serve_promote,        family)    \
  ROW("GET",  "/v1/answers",        owner,  refuse,           Answers,       serve_answers,        family)    \
  ROW("GET",  "/v1/spaces",         owner,  refuse,           Spaces,        serve_spaces,         family)    \
  ROW("GET",  "/v1/promote/diff",   owner,  refuse,           PromoteDiff,   serve_promote_diff,   in_family) \
  ROW("POST", "/v1/learn/start",    owner,  refuse,           LearnStart,    serve_learn_start,    in_family) \
  ROW("POST", "/v1/learn/propose",  owner,  refuse,           LearnPropose,  serve_learn_propose,  in_family) \
  ROW("POST", "/v1/learn/accept",   owner,  refuse,           LearnAccept,   serve_learn_accept,   in_family) \
  ROW("POST", "/v1/learn/dismiss",  owner,  refuse,           LearnDismiss,  serve_learn_dismiss,  in_family) \
  ROW("GET",  "/v1/learn",          owner,  refuse,           Learn,         serve_learn,          family)    \
  ROW("POST", "/v1/pause",          owner,  refuse,           Pause,         serve_pause,          family)    \
  ROW("POST", "/v1/korva/pause",    owner,  refuse,           KorvaPause,    serve_korva_pause,    exact)     \
  ROW("POST", "/v1/korva/resume",   owner,  refuse,           KorvaResume,   serve_korva_resume,   exact)     \
  ROW("POST", "/v1/pause/end",      owner,  refuse,           PauseEnd,      serve_pause_end,      in_family) \
  ROW("POST", "/v1/resume",         owner,  refuse,           Resume,        serve_resume,         exact)     \
  ROW("POST", "/v1/kill",           owner,  refuse,           Kill,          serve_kill,           exact)     \
  ROW("POST", "/v1/reload",         owner,  runs,             Reload,        serve_reload,         exact)     \
  ROW("POST", "/v1/pass/create",    owner,  refuse,           PassCreate,    serve_pass_create,    in_family) \
  ROW("POST", "/v1/pass/revoke",    owner,  refuse,           PassRevoke,    serve_pass_revoke,    in_family) \
  ROW("POST", "/v1/dial",           owner,  refuse,           Dial,          serve_dial,           family)    \
  ROW("GET",  "/v1/pass",           owner,  refuse,           PassList,      serve_pass_list,      family)    \
  ROW("GET",  "/v1/overview",       owner,  offline_overview, Overview,      serve_overview,       family)    \
  ROW("GET",  "/v1/activity",       owner,  refuse,           Activity,      serve_activity,       family)    \
  ROW("GET",  "/v1/rules",          owner,  refuse,           RulesStatus,   serve_rules_status,   family)

#define KORVA_HANDED_ON_FAMILIES(FAMILY) \
  FAMILY("/v1/phone")               \
  FAMILY("/v1/agents")              \
  FAMILY("/v1/device")              \
  FAMILY("/v1/broker/connect")      \
  FAMILY("/v1/broker/connections")  \
  FAMILY("/v1/broker/disconnect")   \
  FAMILY("/v1/coverage")            \
  FAMILY("/v1/history")             \
  FAMILY("/v1/lane/open")           \
  FAMILY("/v1/proof")               \
  FAMILY("/v1/second-key")
// clang-format on
