#pragma once
// The ask routes: the person's answer and wait choice, the agents' poll of
// an ask's state, and the owner's list of open asks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

ApiReply asks_answer_route(Engine& engine, const Json& body, std::int64_t now);

// The reply to an answer the store could not take (an error text of the
// store's Db kind): 507 {"error":"disk_full","message":...} for a full disk,
// 500 {"error":"storage_failed","message":...} for any other failure, with
// the store's own text in korvad.log only; none for any other error.
std::optional<ApiReply> answer_storage_failure_reply(const std::optional<std::filesystem::path>& data_dir,
                                                     const std::string& error);
// An agent's poll while no engine is loaded: the ask counts as denied, with
// the texts saying the rules are not verified.
ApiReply asks_poll_without_engine();
ApiReply asks_poll_route(Engine& engine, std::string_view query, std::int64_t now);

}  // namespace korva
