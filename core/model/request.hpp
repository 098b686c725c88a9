#pragma once
// The request: one proposed action of an agent, as the classifiers fill it
// and the engine completes it, and its action hash, which recognises "the
// same action" across calls so that a one-time yes covers the agent's
// repeated call and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/origin.hpp"

namespace korva {

// One named value the action carries (a path, a recipient, an amount text).
struct Param {
  std::string name;
  std::string value;
  // True when the value decides what the action does (a recipient, a
  // destination, an account): rules, approvals and the person look at it.
  bool decisive = false;
  Origin origin;

  friend bool operator==(const Param&, const Param&) = default;
};

// What has already been spent or done in the local day and week.
struct Usage {
  std::int64_t spent_today = 0;  // cents
  std::int64_t spent_week = 0;   // cents, Monday to Sunday
  std::uint32_t count_today = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Request {
  std::string agent_id;
  ActionKind action = ActionKind::Read;
  std::string service;
  std::string scope;
  std::vector<Param> params;
  std::optional<std::int64_t> amount;  // cents
  std::optional<std::string> destination;
  std::optional<std::uint64_t> attachment_bytes;
  std::optional<std::string> payee;
  std::optional<std::string> currency;
  Effect effect = Effect::None;
  std::optional<std::int64_t> price;  // cents per unit
  std::int64_t now_unix = 0;
  std::uint16_t minute_of_day = 0;
  Usage usage;

  friend bool operator==(const Request&, const Request&) = default;
};

// ---- JSON form ------------------------------------------------------------
// The form an ask stores: every member in declared order, absent optional
// members as null, enumerations as wire names, origins tagged.

Json param_to_value(const Param& param);
Json usage_to_value(const Usage& usage);
Json request_to_value(const Request& request);
// The compact text of request_to_value, members in declared order.
std::string request_to_json(const Request& request);

// Readers accept the object form (unknown members skipped, a repeated one
// refused) and the array of members in declared order.
ReadResult<Param> read_param(const Json& v);
ReadResult<Usage> read_usage(const Json& v);
ReadResult<Request> read_request(const Json& v);
ReadResult<Request> request_from_json_text(std::string_view text);

// ---- Action hash ----------------------------------------------------------
// The canonical JSON text that the action hash covers: the agent, action,
// service, scope, the params as sorted [name, value, decisive] triples, the
// amount, destination and attachment size, and the payee when there is one.
// Currency, effect, price, time, usage and the params' origins are left out
// on purpose: they do not change what the action is.
std::string action_hash_text(const Request& request);

// SHA-256 of action_hash_text as 64 lower-case hex characters.
std::string action_hash(const Request& request);

}  // namespace korva
