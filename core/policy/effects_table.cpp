/*
 * Turns the embedded table of account operations into typed rows, once, and answers whether an
 * operation can be taken back. JSON text goes through the record readers, which hand any error up
 * as a ReadResult, and effects_table makes such an error fatal. The look-ups walk the shared rows
 * by service, operation and action, and effect_kind_of takes a missing row as a point of no
 * return. The pass helpers do not consult the table: they match pass entries and fill verdicts
 * from what the caller supplies.
 */
#include "core/policy/effects_table.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "core/config/embedded.hpp"
#include "core/foundation/fatal.hpp"
#include "core/policy/rule_set_json.hpp"

namespace korva {
namespace {

constexpr std::string_view kTablePath = "config/effects-table.json";

constexpr std::string_view kAnyService = "*";

}  // namespace

// The enum value is the array index, with no range check, so the names must stay in the order of
// the enumerators: Reversible is 0 and gives "reversible".
std::string_view effect_kind_name(EffectKind kind) { return kEffectKindNames[static_cast<std::size_t>(kind)]; }

std::optional<EffectKind> effect_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEffectKindNames.size(); ++i) {
    if (kEffectKindNames[i] == name) return static_cast<EffectKind>(i);
  }
  return std::nullopt;
}

// ---- Readers and writers --------------------------------------------------

ReadResult<EffectKind> read_effect_kind(const Json& v) {
  auto index = read_enum(v, std::span<const std::string_view>(kEffectKindNames), kEnumExpectation);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<EffectKind>(*index);
}

ReadResult<EffectRow> read_effect_row(const Json& v) {
  EffectRow row;
  // The fields stand in the order the array form uses. Only "draft" may be absent from an object;
  // an array must still carry all seven elements.
  if (auto err = read_record(v, "struct EffectRow",
                             {required("service", row.service, read_string), required("op", row.op, read_string),
                              required("action", row.action, read_action_kind),
                              required("kind", row.kind, read_effect_kind),
                              defaulted("draft", row.draft, read_bool), required("en", row.en, read_string),
                              required("ro", row.ro, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return row;
}

ReadResult<EffectTable> read_effect_table(const Json& v) {
  EffectTable table;
  if (auto err = read_record(
          v, "struct EffectTable",
          {required("rows", table.rows, [](const Json& x) { return read_list<EffectRow>(x, read_effect_row); })})) {
    return std::unexpected(std::move(*err));
  }
  return table;
}

ReadResult<EffectTable> effect_table_from_json_text(std::string_view text) {
  return read_from_text<EffectTable>(text, read_effect_table);
}

ReadResult<PassOp> read_pass_op(const Json& v) {
  PassOp op;
  if (auto err = read_record(v, "struct Item",
                             {required("service", op.service, read_string), required("op", op.op, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return op;
}

Json pass_op_to_value(const PassOp& op) {
  Json out = Json::object();
  out.as_object().emplace_back("service", Json(op.service));
  out.as_object().emplace_back("op", Json(op.op));
  return out;
}

// ---- The embedded table -----------------------------------------------------

std::span<const EffectRow> effects_table() {
  // A function-local static is initialised exactly once, and callers that
  // arrive while it is being built wait for it.
  static const EffectTable table = [] {
    const auto text = embedded_file(kTablePath);
    if (!text) fatal(std::string(kTablePath) + " is valid: the table is not embedded");
    auto r = effect_table_from_json_text(*text);
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    return std::move(*r);
  }();
  // The span points into the static table, so it and the row pointers taken from it outlive this
  // call.
  return table.rows;
}

const EffectRow* effects_row_find(std::span<const EffectRow> rows, std::string_view service, std::string_view op,
                                  ActionKind action) {
  // Two walks are needed because a "*" row may stand before the exact one: a single walk that
  // accepted either would let the earlier "*" row win over the service's own.
  const EffectRow* found = nullptr;
  for (const EffectRow& row : rows) {
    if (row.service == service && row.op == op) {
      found = &row;
      break;
    }
  }
  if (!found) {
    for (const EffectRow& row : rows) {
      if (row.service == kAnyService && row.op == op) {
        found = &row;
        break;
      }
    }
  }
  // The action is judged only on the row found first: a service that lists
  // the operation under another action must not borrow the "*" row's
  // verdict, which may be milder.
  if (found && found->action == action) return found;
  return nullptr;
}

const EffectRow* effects_row_find(std::string_view service, std::string_view op, ActionKind action) {
  return effects_row_find(effects_table(), service, op, action);
}

EffectKind effect_kind_of(std::string_view service, std::string_view op, ActionKind action) {
  const EffectRow* row = effects_row_find(service, op, action);
  // A row under another action ends here too: "gmail" "draft.create" is listed as a write, so
  // asking about it as a send finds no row and gives PointOfNoReturn.
  return row ? row->kind : EffectKind::PointOfNoReturn;
}

bool pass_op_matches(const PassOp& entry, std::string_view service, std::string_view op) {
  // Only the entry's "*" is a wildcard. An entry for "gmail" does not cover a caller's service
  // "*".
  return (entry.service == kAnyService || entry.service == service) && entry.op == op;
}

PassVerdict pass_verdict(std::uint8_t level, std::uint8_t code, EffectKind effect, std::string_view pass_id) {
  PassVerdict v;
  v.pass_id = std::string(pass_id);
  v.relies_on_undo = false;
  v.effect = effect;
  v.level = level;
  v.code = code;
  return v;
}

PassVerdict pass_verdict_allowed(EffectKind effect, std::string_view pass_id, bool relies_on_undo) {
  PassVerdict v = pass_verdict(kPassLevelAlone, kPassCodeAllowed, effect, pass_id);
  v.relies_on_undo = relies_on_undo;
  return v;
}

}  // namespace korva
