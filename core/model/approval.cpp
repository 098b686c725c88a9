/*
 * Turns approvals and saved-answer records into JSON and back. Writing builds an object member by
 * member in a fixed order and then compacts it to text. Reading hands the value to a table that
 * binds each member name to a field and its reader, and an error ends the read without a record.
 * An answer rule nests a whole approval and reuses both directions for it. The command hash and
 * the currency take a separate path: they are written only when set, and read by their own scans
 * of the same object.
 */
#include "core/model/approval.hpp"

#include <cstddef>
#include <span>

#include "core/model/enum_json.hpp"

namespace korva {
namespace {


// Keeps an absent value visible as null, so a declared member has its place in the row whether it
// is set or not.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json string_array(const std::vector<std::string>& texts) {
  Json::Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return Json(std::move(out));
}

// The index from read_enum is a position in kApprovalKindNames, so the cast holds only while that
// array and ApprovalKind share one order: "answer" is found at 1, which is ApprovalKind::Answer.
ReadResult<ApprovalKind> read_approval_kind(const Json& v) {
  auto index = read_enum(v, std::span<const std::string_view>(kApprovalKindNames), "string or map");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ApprovalKind>(*index);
}

ReadResult<std::vector<std::string>> read_strings(const Json& v) {
  return read_list<std::string>(v, read_string);
}

// The first number becomes the low end and the second the high end. An array of one or three
// numbers, or an object, is an error.
ReadResult<std::pair<std::int64_t, std::int64_t>> read_price_band(const Json& v) {
  return read_pair<std::int64_t>(v, read_i64);
}

}  // namespace

// The kind must be a declared enumerator, since its value is used directly as the index: Once is 2
// and gives "once".
std::string_view approval_kind_name(ApprovalKind kind) {
  return kApprovalKindNames[static_cast<std::size_t>(kind)];
}

// The order of these calls is the order in the text. The array form is read by position in that
// same order, so a member moved here must move in read_approval too.
Json approval_to_value(const Approval& a) {
  Json::Object o;
  o.emplace_back("id", a.id);
  o.emplace_back("kind", approval_kind_name(a.kind));
  o.emplace_back("agent_id", a.agent_id);
  o.emplace_back("action", action_kind_serialize(a.action));
  o.emplace_back("service", or_null(a.service));
  o.emplace_back("scope_prefix", or_null(a.scope_prefix));
  o.emplace_back("allowed_values", string_array(a.allowed_values));
  o.emplace_back("max_amount", or_null(a.max_amount));
  // No list and an empty list are different values: the first is written as null, the second as
  // [].
  o.emplace_back("destinations", a.destinations ? string_array(*a.destinations) : Json());
  o.emplace_back("expires_at", or_null(a.expires_at));
  o.emplace_back("action_hash", or_null(a.action_hash));
  o.emplace_back("price_band",
                 a.price_band ? Json(Json::Array{Json(a.price_band->first), Json(a.price_band->second)}) : Json());
  o.emplace_back("max_uses", or_null(a.max_uses));
  // Left out when unset instead of written as null, so an approval without them has exactly the
  // thirteen declared members.
  if (a.command_sha256) o.emplace_back(std::string(kCommandSha256Key), *a.command_sha256);
  if (a.currency) o.emplace_back(std::string(kApprovalCurrencyKey), *a.currency);
  return Json(std::move(o));
}

std::string approval_json(const Approval& approval) { return json_compact(approval_to_value(approval)); }

// The approval goes in as a nested object, not as text, so its own members can be read back by
// read_approval.
Json answer_rule_to_value(const AnswerRule& rule) {
  Json::Object o;
  o.emplace_back("approval", approval_to_value(rule.approval));
  o.emplace_back("created_ts", rule.created_ts);
  o.emplace_back("undoable_until", rule.undoable_until);
  o.emplace_back("revoked", rule.revoked);
  return Json(std::move(o));
}

std::string answer_rule_json(const AnswerRule& rule) { return json_compact(answer_rule_to_value(rule)); }

namespace {

// An optional text member written after the declared ones.
std::optional<ReadError> read_extra_text_member(const Json& v, std::optional<std::string>& out,
                                                std::string_view name) {
  // Only an object has member names to search. For the array form `out` stays as it was and no
  // error is given.
  if (!v.is_object()) return std::nullopt;
  bool seen = false;
  // Runs through the whole object instead of stopping at the first match, because a later repeat
  // must be refused. A null counts as seen: null followed by text is a duplicate, not a value.
  for (const auto& [key, value] : v.as_object()) {
    if (key != name) continue;
    if (seen) return duplicate_field(name, v.pos());
    seen = true;
    if (value.is_null()) continue;
    auto text = read_string(value);
    if (!text) {
      // The name goes to the front of the path, so the error points at this member and not at the
      // record as a whole.
      ReadError e = std::move(text.error());
      e.path.insert(e.path.begin(), std::string(name));
      return e;
    }
    out = std::move(*text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReadError> read_command_sha256_member(const Json& v, std::optional<std::string>& out) {
  return read_extra_text_member(v, out, kCommandSha256Key);
}

ReadResult<Approval> read_approval(const Json& v) {
  Approval out;
  if (auto err = read_record(v, "struct Approval",
                             {
                                 required("id", out.id, read_string),
                                 required("kind", out.kind, read_approval_kind),
                                 required("agent_id", out.agent_id, read_string),
                                 required("action", out.action, read_action_kind),
                                 optional("service", out.service, read_string),
                                 optional("scope_prefix", out.scope_prefix, read_string),
                                 required("allowed_values", out.allowed_values, read_strings),
                                 optional("max_amount", out.max_amount, read_i64),
                                 optional("destinations", out.destinations, read_strings),
                                 optional("expires_at", out.expires_at, read_i64),
                                 optional("action_hash", out.action_hash, read_string),
                                 optional("price_band", out.price_band, read_price_band),
                                 optional("max_uses", out.max_uses, read_u32),
                             })) {
    return std::unexpected(std::move(*err));
  }
  // read_record passes over names missing from its table, so these two are picked up here. They
  // come after the declared members, whose errors are therefore reported first.
  if (auto err = read_command_sha256_member(v, out.command_sha256)) return std::unexpected(std::move(*err));
  if (auto err = read_extra_text_member(v, out.currency, kApprovalCurrencyKey)) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Approval> approval_from_json_text(std::string_view text) {
  return read_from_text<Approval>(text, read_approval);
}

// read_approval serves as the field reader, so the nested approval follows the same rules as one
// read alone, the command hash and currency included.
ReadResult<AnswerRule> read_answer_rule(const Json& v) {
  AnswerRule out;
  if (auto err = read_record(v, "struct AnswerRule",
                             {
                                 required("approval", out.approval, read_approval),
                                 required("created_ts", out.created_ts, read_i64),
                                 required("undoable_until", out.undoable_until, read_i64),
                                 required("revoked", out.revoked, read_bool),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<AnswerRule> answer_rule_from_json_text(std::string_view text) {
  return read_from_text<AnswerRule>(text, read_answer_rule);
}

}  // namespace korva
