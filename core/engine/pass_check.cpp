#include "core/engine/pass_check.hpp"

#include "core/engine/engine.hpp"

namespace korva {

std::string_view pass_level_name(std::uint8_t level) {
  return level == 0 ? "allow" : level == 1 ? "ask" : "deny";
}

PassCheck pass_check(const Engine&, const Request&, const PassHint&, std::int64_t) { return {}; }

void apply_pass_check(RuleVerdict&, const PassCheck&) {}

bool count_pass_use(Engine&, std::string_view, std::int64_t) { return false; }

}  // namespace korva
