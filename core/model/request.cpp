/*
 * Turns a request into JSON and back, and derives the hash by which two requests count as the same
 * action. Writers and readers mirror each other member by member, with params and usage handled by
 * their own pair, so a written request reads back equal. The hash takes a separate path: it sorts
 * the params, writes a smaller record straight as canonical text and digests that. A member added
 * to Request needs a place in the writer, the reader and, if it identifies the action, the hash
 * record.
 */
#include "core/model/request.hpp"

#include <algorithm>
#include <utility>

#include "core/foundation/canonical_object.hpp"
#include "core/foundation/codec.hpp"
#include "core/model/enum_json.hpp"

namespace korva {
namespace {

// Tests presence, not the value: an amount of 0 stays 0 and an empty destination stays an empty
// string; only an absent member becomes null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace

// Keeps the origin, which the hashed triple drops, so that a param read back from this form equals
// the one written.
Json param_to_value(const Param& param) {
  Json::Object o;
  o.emplace_back("name", param.name);
  o.emplace_back("value", param.value);
  o.emplace_back("decisive", param.decisive);
  o.emplace_back("origin", origin_serialize(param.origin));
  return Json(std::move(o));
}

Json usage_to_value(const Usage& usage) {
  Json::Object o;
  o.emplace_back("spent_today", usage.spent_today);
  o.emplace_back("spent_week", usage.spent_week);
  o.emplace_back("count_today", usage.count_today);
  return Json(std::move(o));
}

Json request_to_value(const Request& request) {
  Json::Array params;
  params.reserve(request.params.size());
  for (const auto& param : request.params) params.push_back(param_to_value(param));
  Json::Object o;
  o.emplace_back("agent_id", request.agent_id);
  o.emplace_back("action", action_kind_serialize(request.action));
  o.emplace_back("service", request.service);
  o.emplace_back("scope", request.scope);
  o.emplace_back("params", Json(std::move(params)));
  o.emplace_back("amount", or_null(request.amount));
  o.emplace_back("destination", or_null(request.destination));
  o.emplace_back("attachment_bytes", or_null(request.attachment_bytes));
  o.emplace_back("payee", or_null(request.payee));
  o.emplace_back("currency", or_null(request.currency));
  o.emplace_back("effect", effect_name(request.effect));
  o.emplace_back("price", or_null(request.price));
  o.emplace_back("now_unix", request.now_unix);
  o.emplace_back("minute_of_day", request.minute_of_day);
  o.emplace_back("usage", usage_to_value(request.usage));
  return Json(std::move(o));
}

std::string request_to_json(const Request& request) { return json_compact(request_to_value(request)); }

// read_record returns an error only on failure, and the partly filled Param is then dropped. The
// list order sets the positions of the array form: in ["p","v",true,{"kind":"user"}] the third
// entry becomes decisive.
ReadResult<Param> read_param(const Json& v) {
  Param out;
  if (auto err = read_record(v, "struct Param",
                             {
                                 required("name", out.name, read_string),
                                 required("value", out.value, read_string),
                                 required("decisive", out.decisive, read_bool),
                                 required("origin", out.origin, read_origin),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Usage> read_usage(const Json& v) {
  Usage out;
  if (auto err = read_record(v, "struct Usage",
                             {
                                 required("spent_today", out.spent_today, read_i64),
                                 required("spent_week", out.spent_week, read_i64),
                                 required("count_today", out.count_today, read_u32),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

// The order of this list is part of the format, since the array form is read by position and must
// have all fifteen entries, with null for an absent optional one. In the object form an optional
// member may also be missing altogether.
ReadResult<Request> read_request(const Json& v) {
  Request out;
  auto read_params = [](const Json& x) { return read_list<Param>(x, read_param); };
  if (auto err = read_record(v, "struct Request",
                             {
                                 required("agent_id", out.agent_id, read_string),
                                 required("action", out.action, read_action_kind),
                                 required("service", out.service, read_string),
                                 required("scope", out.scope, read_string),
                                 required("params", out.params, read_params),
                                 optional("amount", out.amount, read_i64),
                                 optional("destination", out.destination, read_string),
                                 optional("attachment_bytes", out.attachment_bytes, read_u64),
                                 optional("payee", out.payee, read_string),
                                 optional("currency", out.currency, read_string),
                                 required("effect", out.effect, read_effect),
                                 optional("price", out.price, read_i64),
                                 required("now_unix", out.now_unix, read_i64),
                                 required("minute_of_day", out.minute_of_day, read_u16),
                                 required("usage", out.usage, read_usage),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Request> request_from_json_text(std::string_view text) {
  return read_from_text<Request>(text, read_request);
}

namespace {

// The hashed members, written straight as their canonical text: keys in
// byte order, absent numbers and destination as null, the payee only when
// there is one.
CanonicalJsonText action_hash_record(const Request& request) {
  // Only what identifies the action is hashed; the order in which a
  // classifier happened to find the params must not make a different action.
  std::vector<const Param*> sorted;
  sorted.reserve(request.params.size());
  // An estimate of the text's length, not a limit: escapes can make the text longer. For agent
  // "claude-code", service "files", scope "c:/proj/a.txt" and one param "path" with that same
  // path, it gives 160 + 11 + 5 + 13 + 33 = 222, while the text takes 179 bytes.
  std::size_t expected = 160 + request.agent_id.size() + request.service.size() + request.scope.size() +
                         (request.destination ? request.destination->size() : 0) +
                         (request.payee ? request.payee->size() + 10 : 0);
  for (const auto& param : request.params) {
    sorted.push_back(&param);
    expected += param.name.size() + param.value.size() + 16;
  }
  // Orders by name, then value, then non-decisive first: (to, b, true), (to, a, true), (to, a,
  // false) becomes (to, a, false), (to, a, true), (to, b, true). Params that differ only in origin
  // tie, which is harmless because they write identical triples.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Param* a, const Param* b) {
    if (a->name != b->name) return a->name < b->name;
    if (a->value != b->value) return a->value < b->value;
    return !a->decisive && b->decisive;
  });

  // The calls below must stay in byte order of their keys. A new key goes to its sorted place, not
  // to the end, and any change to this text changes the hash of existing requests.
  CanonicalObject out(expected);
  out.string("action", action_kind_name(request.action));
  out.string("agent", request.agent_id);
  if (request.amount) {
    out.integer("amount", *request.amount);
  } else {
    out.null("amount");
  }
  if (request.attachment_bytes) {
    out.unsigned_integer("attachment_bytes", *request.attachment_bytes);
  } else {
    out.null("attachment_bytes");
  }
  if (request.destination) {
    out.string("destination", *request.destination);
  } else {
    out.null("destination");
  }
  out.array("params");
  for (const Param* param : sorted) {
    out.array_item();
    out.string_item(param->name);
    out.string_item(param->value);
    out.bool_item(param->decisive);
    out.end();
  }
  out.end();
  // An empty payee is still a payee: it is written, and hashes differently
  // from a request without one.
  if (request.payee) out.string("payee", *request.payee);
  out.string("scope", request.scope);
  out.string("service", request.service);
  return std::move(out).finish();
}

}  // namespace

std::string action_hash_text(const Request& request) { return action_hash_record(request).take(); }

// The agent is part of the hashed text, so the same action proposed by two agents has two
// different hashes.
std::string action_hash(const Request& request) { return sha256_hex(action_hash_record(request).text()); }

}  // namespace korva
