#pragma once
// The ask routes: the person's answer and wait choice, the agents' poll of
// an ask's state, and the owner's list of open asks.

#include <cstdint>
#include <string_view>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

ApiReply asks_answer_route(Engine& engine, const Json& body, std::int64_t now);
ApiReply asks_wait_route(Engine& engine, const Json& body);
// An agent's poll while no engine is loaded: the ask counts as denied, with
// the texts saying the rules are not verified.
ApiReply asks_poll_without_engine();
ApiReply asks_poll_route(Engine& engine, std::string_view query, std::int64_t now);
ApiReply asks_list_route(Engine& engine, std::int64_t now);

}  // namespace korva
