#pragma once
// The person's answer to an ask, from any channel (the app, its notice, the
// command line, the paired phone, the team hub): recorded in the asks store,
// held as the first key when the action needs a second one, and remembered
// for the agent-written files the ask was about.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/policy/rule_set.hpp"

namespace korva {

struct Engine;

// Nothing, or the text of what went wrong.
using AnswerResult = std::expected<void, std::string>;

AnswerResult engine_answer(Engine& engine, std::string_view ask_id, bool yes, bool always, std::int64_t now,
                           std::string_view channel);

// The same, recording the paired phone's short id when it is one.
AnswerResult engine_answer_with_device(Engine& engine, std::string_view ask_id, bool yes, bool always,
                                       std::int64_t now, std::string_view channel,
                                       const std::optional<std::string>& device);

// Gives an open ask a new wait, ending in a no.
AnswerResult change_ask_wait(Engine& engine, std::string_view ask_id, const WaitChoice& choice);

}  // namespace korva
