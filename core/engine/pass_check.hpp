#pragma once
// A connector agent's operation checked against the passes the person gave
// it, the effects table and the autonomy dial; and the count of the
// point-of-no-return operations a pass let through alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/request.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {

struct Engine;
struct PassHint;

struct PassCheck {
  std::optional<std::string> pass_id;
  std::uint8_t level = 2;  // 0 allow, 1 ask, 2 deny
  bool counts_use = false;

  friend bool operator==(const PassCheck&, const PassCheck&) = default;
};

// "allow", "ask" or "deny".
std::string_view pass_level_name(std::uint8_t level);

PassCheck pass_check(const Engine& engine, const Request& request, const PassHint& hint, std::int64_t now);

// The policy verdict as the pass check changes it (unless already a deny).
void apply_pass_check(RuleVerdict& verdict, const PassCheck& check);

// Counts one use for the agent: the ledger entry, then the signed counter
// saved with the store. False when any of it could not be done; the
// caller then denies.
bool count_pass_use(Engine& engine, std::string_view agent, std::int64_t now);

}  // namespace korva
