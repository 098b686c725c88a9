#include "core/policy/rules_slip.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korva {
namespace {

// Indexed by the enumerations' values, in their declared order.
constexpr std::array<std::string_view, 5> kLayerWords = {"Base", "Space", "Environment", "Agent", "Pack"};
constexpr std::array<std::string_view, 3> kModeWords = {"may", "must ask before it can", "may never"};

std::string_view layer_word(LayerKind kind) { return kLayerWords[static_cast<std::size_t>(kind)]; }
std::string_view mode_words(Mode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }

// Amounts are whole cents written as a bare signed integer: no currency, no
// separators and no locale, so the slip never depends on the machine.
void append_amount(std::string& out, std::int64_t cents) { out += std::to_string(cents); }

void append_rule_line(std::string& out, const Rule& rule) {
  out += "- ";
  out += rule.agent ? std::string_view(*rule.agent) : std::string_view("any agent");
  out += ' ';
  out += mode_words(rule.mode);
  out += ' ';
  out += rule.action ? action_kind_name(*rule.action) : std::string_view("any action");
  out += " on ";
  out += rule.service ? std::string_view(*rule.service) : std::string_view("any service");

  // The scope is a prefix of the request's scope; the star tells the reader so.
  if (rule.scope) {
    out += " (scope ";
    out += *rule.scope;
    out += "*)";
  }

  const Conditions& c = rule.conditions;
  if (c.max_amount_per_action) {
    out += ", at most ";
    append_amount(out, *c.max_amount_per_action);
    out += " per action";
  }
  if (c.max_amount_per_day) {
    out += ", at most ";
    append_amount(out, *c.max_amount_per_day);
    out += " per day";
  }
  if (c.destinations) {
    out += ", only to ";
    bool first = true;
    for (const std::string& d : *c.destinations) {
      if (!first) out += '/';
      out += d;
      first = false;
    }
  }

  // Only an allow rule has limits to go above; ask and never rules are told
  // without it whatever conditions they carry.
  if (rule.mode == Mode::Allow) {
    out += rule.on_exceed == OnExceed::Ask ? std::string_view("; above the limits it asks")
                                           : std::string_view("; above the limits it is refused");
  }

  out += " [";
  out += rule.id;
  out += "]\n";
}

}  // namespace

std::string rules_slip_text(const RuleSet& rules) {
  std::string out;
  if (rules.settings.kill_switch) out += "Kill switch is ON: nothing is allowed.\n";
  for (const Layer& layer : rules.layers) {
    out += '[';
    out += layer_word(layer.kind);
    out += "] ";
    out += layer.name;
    out += '\n';
    for (const Rule& rule : layer.rules) append_rule_line(out, rule);
  }
  return out;
}

}  // namespace korva
