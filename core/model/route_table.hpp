#pragma once
// The service's API routes, one row each. The dispatcher (korvad's
// routes/dispatch.cpp) finds a request's row here, the serving
// (routes/api.cpp) answers for a caller the row refuses and for a missing
// engine and calls the row's handler, the desktop application takes the
// paths its page may call from the same rows, and a small generator writes
// the page's list of paths from them, so no second list has to agree with
// this one by hand. The file holds data only: it includes nothing of the
// service, and a handler is named by its identifier, which only the serving
// looks up.
//
// KORVA_API_ROUTES(ROW) expands ROW(method, path, query, caller, no_engine,
// name, handler, page) once for each route, in the order the dispatcher
// tries them; the first row that takes a request and whose caller may call
// it serves it.
//   method     compared whole, byte for byte; "*" takes every method
//   path       compared byte for byte, one segment at a time: a `{name}`
//              segment takes any one segment (empty too, never a "/"), and
//              a last segment "*" takes whatever follows the "/" before it
//              (nothing too)
//   query      any: the path is the target before the first "?", and any
//              query may follow; none: the path is the whole target, so a
//              target with a query is not this row's
//   caller     owner: the owner's token only, and any other caller is told
//              403 owner_only on this path whatever the method;
//              owner_unseen: the owner's token only, and to any other
//              caller the path is not there (404 not_found);
//              anyone: any valid token
//   no_engine  what a call gets while no engine is loaded (NoEngine below)
//   name       the route's ApiRoute
//   handler    the serving's function for the route:
//              ApiReply handler(RouteCall&)
//   page       how the desktop page reaches the route (PageReach below)

#include <cstdint>

namespace korva {

enum class RouteQuery : std::uint8_t { any, none };

enum class RouteCaller : std::uint8_t { owner, owner_unseen, anyone };

enum class NoEngine : std::uint8_t {
  refuse,            // 503 rules_not_verified
  deny_hook,         // the pre-hook's deny with the reason RulesNotVerified
  poll_denied,       // the poll's "denied" with the texts of RulesNotVerified
  offline_overview,  // 200 with the overview's fixed offline form
  runs,              // the handler runs without an engine
};

enum class PageReach : std::uint8_t {
  no,         // the page never calls it
  exact,      // this path only, with no query
  family,     // this path and every path under it, with any query (for a
              // path ending in "/*": the path before it and every path
              // under that)
  in_family,  // through the family of a row whose path is its first part
};

}  // namespace korva

// clang-format off
#define KORVA_API_ROUTES(ROW) \
  ROW("GET",    "/v1/lane/status",          none, owner_unseen, runs,             LaneStatus,          lane_status_route,        no)        \
  ROW("POST",   "/v1/lane/open",            none, owner_unseen, runs,             LaneOpen,            lane_open_route,          family)    \
  ROW("GET",    "/v1/coverage",             none, owner_unseen, runs,             Coverage,            serve_coverage,           family)    \
  ROW("GET",    "/v1/broker/status",        none, owner_unseen, runs,             BrokerStatus,        broker_status_route,      no)        \
  ROW("GET",    "/v1/broker/copies",        none, owner_unseen, runs,             BrokerCopies,        broker_copies_route,      no)        \
  ROW("GET",    "/v1/broker/connections",   none, owner_unseen, runs,             BrokerConnections,   broker_connections_route, family)    \
  ROW("POST",   "/v1/broker/crypto-policy", none, owner_unseen, runs,             BrokerCryptoPolicy,  broker_crypto_policy_route, no)      \
  ROW("POST",   "/v1/broker/vault/new",     none, owner_unseen, runs,             BrokerVaultNew,      broker_vault_new_route,   no)        \
  ROW("POST",   "/v1/broker/crypto-price",  none, owner_unseen, runs,             BrokerCryptoPrice,   broker_crypto_price_route, no)       \
  ROW("POST",   "/v1/broker/crypto-loss",   none, owner_unseen, runs,             BrokerCryptoLoss,    broker_crypto_loss_route, no)        \
  ROW("POST",   "/v1/broker/connect",       none, owner_unseen, runs,             BrokerConnect,       broker_connect_route,     family)    \
  ROW("POST",   "/v1/broker/undo",          none, owner_unseen, runs,             BrokerUndo,          broker_undo_route,        no)        \
  ROW("POST",   "/v1/broker/disconnect",    none, owner_unseen, runs,             BrokerDisconnect,    broker_disconnect_route,  family)    \
  ROW("POST",   "/v1/broker/standin",       none, owner_unseen, runs,             BrokerStandin,       broker_standin_route,     no)        \
  ROW("*",      "/v1/broker/*",             any,  owner_unseen, runs,             BrokerOther,         broker_other_route,       no)        \
  ROW("GET",    "/v1/proof/list",           any,  owner_unseen, runs,             ProofList,           proof_list_route,         in_family) \
  ROW("GET",    "/v1/proof/latest",         any,  owner_unseen, runs,             ProofLatest,         proof_latest_route,       in_family) \
  ROW("GET",    "/v1/proof/verify",         any,  owner_unseen, runs,             ProofVerify,         proof_verify_route,       in_family) \
  ROW("GET",    "/v1/proof/chain",          any,  owner_unseen, refuse,           ProofChain,          proof_chain_route,        in_family) \
  ROW("GET",    "/v1/proof/day/{label}",    any,  owner_unseen, runs,             ProofDay,            proof_record_route,       in_family) \
  ROW("GET",    "/v1/proof/week/{label}",   any,  owner_unseen, runs,             ProofWeek,           proof_record_route,       in_family) \
  ROW("GET",    "/v1/proof/month/{label}",  any,  owner_unseen, runs,             ProofMonth,          proof_record_route,       in_family) \
  ROW("POST",   "/v1/proof/close",          any,  owner_unseen, runs,             ProofClose,          proof_close_route,        in_family) \
  ROW("POST",   "/v1/proof/export",         any,  owner_unseen, runs,             ProofExport,         proof_export_route,       in_family) \
  ROW("*",      "/v1/proof/*",              any,  owner_unseen, runs,             ProofOther,          not_found_route,          family)    \
  ROW("GET",    "/v1/second-key",           none, owner_unseen, refuse,           SecondKey,           second_key_status_route,  family)    \
  ROW("PUT",    "/v1/second-key",           none, owner_unseen, refuse,           SecondKeySave,       second_key_save_route,    family)    \
  ROW("DELETE", "/v1/second-key",           none, owner_unseen, refuse,           SecondKeyRemove,     second_key_remove_route,  family)    \
  ROW("POST",   "/v1/second-key/pair",      none, owner_unseen, refuse,           SecondKeyPair,       second_key_phone_route,   in_family) \
  ROW("POST",   "/v1/second-key/unpair",    none, owner_unseen, refuse,           SecondKeyUnpair,     second_key_phone_route,   in_family) \
  ROW("*",      "/v1/second-key",           none, owner_unseen, refuse,           SecondKeyOther,      not_found_route,          no)        \
  ROW("*",      "/v1/second-key/*",         any,  owner_unseen, refuse,           SecondKeyOtherUnder, not_found_route,          no)        \
  ROW("POST",   "/v1/phone/pair",           none, owner_unseen, runs,             PhonePair,           phone_pair_route,         in_family) \
  ROW("GET",    "/v1/phone/status",         none, owner_unseen, runs,             PhoneStatus,         phone_status_route,       in_family) \
  ROW("POST",   "/v1/phone/unpair",         none, owner_unseen, runs,             PhoneUnpair,         phone_unpair_route,       in_family) \
  ROW("*",      "/v1/phone/*",              any,  owner_unseen, runs,             PhoneOther,          phone_other_route,        family)    \
  ROW("POST",   "/v1/history/export",       none, owner_unseen, runs,             HistoryExport,       serve_history_export,     in_family) \
  ROW("GET",    "/v1/history",              none, owner_unseen, runs,             History,             serve_history,            family)    \
  ROW("*",      "/v1/device",               none, owner_unseen, runs,             Device,              serve_device,             family)    \
  ROW("GET",    "/v1/agents",               none, owner,        runs,             Agents,              serve_agents,             family)    \
  ROW("*",      "/v1/agents",               none, owner,        runs,             AgentsOther,         not_found_route,          no)        \
  ROW("POST",   "/v1/hook/pre",             any,  anyone,       deny_hook,        HookPre,             serve_hook_pre,           no)        \
  ROW("POST",   "/v1/hook/prompt",          any,  anyone,       refuse,           HookPrompt,          serve_hook_prompt,        no)        \
  ROW("POST",   "/v1/hook/effect",          any,  anyone,       refuse,           HookEffect,          hook_effect_route,        no)        \
  ROW("POST",   "/v1/hook/post",            any,  anyone,       refuse,           HookPost,            serve_hook_post,          no)        \
  ROW("POST",   "/v1/hook/message",         any,  anyone,       refuse,           HookMessage,         serve_hook_message,       no)        \
  ROW("POST",   "/v1/asks/answer",          any,  owner,        refuse,           AsksAnswer,          serve_asks_answer,        in_family) \
  ROW("POST",   "/v1/asks/wait",            any,  owner,        refuse,           AsksWait,            asks_wait_route,          in_family) \
  ROW("GET",    "/v1/asks/poll",            any,  anyone,       poll_denied,      AsksPoll,            serve_asks_poll,          in_family) \
  ROW("GET",    "/v1/asks",                 any,  owner,        refuse,           AsksList,            asks_list_route,          family)    \
  ROW("POST",   "/v1/rules/simple",         any,  owner,        refuse,           RulesSimple,         rules_simple_route,       in_family) \
  ROW("POST",   "/v1/rules/yaml",           any,  owner,        refuse,           RulesYaml,           rules_yaml_route,         in_family) \
  ROW("POST",   "/v1/rules",                any,  owner,        refuse,           RulesSave,           rules_save_route,         family)    \
  ROW("POST",   "/v1/demo",                 any,  owner,        refuse,           Demo,                demo_route,               family)    \
  ROW("POST",   "/v1/answers/undo",         any,  owner,        refuse,           AnswersUndo,         answers_undo_route,       in_family) \
  ROW("POST",   "/v1/answers/remove",       any,  owner,        refuse,           AnswersRemove,       answers_remove_route,     in_family) \
  ROW("POST",   "/v1/spaces",               any,  owner,        refuse,           SpacesSave,          spaces_save_route,        family)    \
  ROW("POST",   "/v1/promote",              any,  owner,        refuse,           Promote,             promote_route,            family)    \
  ROW("GET",    "/v1/answers",              any,  owner,        refuse,           Answers,             answers_route,            family)    \
  ROW("GET",    "/v1/spaces",               any,  owner,        refuse,           Spaces,              spaces_route,             family)    \
  ROW("GET",    "/v1/promote/diff",         any,  owner,        refuse,           PromoteDiff,         promote_diff_route,       in_family) \
  ROW("POST",   "/v1/learn/start",          any,  owner,        refuse,           LearnStart,          learn_start_route,        in_family) \
  ROW("POST",   "/v1/learn/propose",        any,  owner,        refuse,           LearnPropose,        learn_propose_route,      in_family) \
  ROW("POST",   "/v1/learn/accept",         any,  owner,        refuse,           LearnAccept,         learn_accept_route,       in_family) \
  ROW("POST",   "/v1/learn/dismiss",        any,  owner,        refuse,           LearnDismiss,        learn_dismiss_route,      in_family) \
  ROW("GET",    "/v1/learn",                any,  owner,        refuse,           Learn,               learn_list_route,         family)    \
  ROW("POST",   "/v1/pause",                any,  owner,        refuse,           Pause,               pause_route,              family)    \
  ROW("POST",   "/v1/korva/pause",          any,  owner,        refuse,           KorvaPause,          korva_pause_route,        exact)     \
  ROW("POST",   "/v1/korva/resume",         any,  owner,        refuse,           KorvaResume,         korva_resume_route,       exact)     \
  ROW("POST",   "/v1/pause/end",            any,  owner,        refuse,           PauseEnd,            pause_end_route,          in_family) \
  ROW("POST",   "/v1/resume",               any,  owner,        refuse,           Resume,              resume_route,             exact)     \
  ROW("POST",   "/v1/kill",                 any,  owner,        refuse,           Kill,                kill_route,               exact)     \
  ROW("POST",   "/v1/reload",               any,  owner,        runs,             Reload,              serve_reload,             exact)     \
  ROW("POST",   "/v1/pass/create",          any,  owner,        refuse,           PassCreate,          pass_create_route,        in_family) \
  ROW("POST",   "/v1/pass/revoke",          any,  owner,        refuse,           PassRevoke,          pass_revoke_route,        in_family) \
  ROW("POST",   "/v1/dial",                 any,  owner,        refuse,           Dial,                dial_route,               family)    \
  ROW("GET",    "/v1/pass",                 any,  owner,        refuse,           PassList,            pass_list_route,          family)    \
  ROW("GET",    "/v1/overview",             any,  owner,        offline_overview, Overview,            overview_route,           family)    \
  ROW("GET",    "/v1/activity",             any,  owner,        refuse,           Activity,            activity_route,           family)    \
  ROW("GET",    "/v1/rules",                any,  owner,        refuse,           RulesStatus,         rules_status_route,       family)
// clang-format on
