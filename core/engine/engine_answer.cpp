#include "core/engine/engine_answer.hpp"

#include "core/engine/engine.hpp"

namespace korva {

AnswerResult engine_answer(Engine& engine, std::string_view ask_id, bool yes, bool always, std::int64_t now,
                           std::string_view channel) {
  return engine_answer_with_device(engine, ask_id, yes, always, now, channel, std::nullopt);
}

AnswerResult engine_answer_with_device(Engine&, std::string_view, bool, bool, std::int64_t, std::string_view,
                                       const std::optional<std::string>&) {
  return std::unexpected(std::string("not built"));
}

AnswerResult change_ask_wait(Engine&, std::string_view, const WaitChoice&) {
  return std::unexpected(std::string("not built"));
}

}  // namespace korva
