#pragma once
// The JSON form of the rule set: readers from a parsed JSON value (or from
// text) and the writer of the whole rule set, plus the small writers of
// single types that other records embed (a decision's tier, an ask's wait,
// a value's origin).
//
// Readers follow the shared reading rules through the record toolkit, so
// their error texts match every other reader of the system. The writer puts
// out exactly the members the JSON form keeps, with object members in key
// order; everything it writes reads back to the same value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/enum_json.hpp"
#include "core/model/origin.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

// ---- Readers ------------------------------------------------------------
// Each reads one value of its type from a parsed JSON value: a record as an
// object (or as an array of its members in declared order), a plain
// enumeration as its wire name (or an object whose single member is the wire
// name with null as its value), a tagged value as an object with `kind` and
// its content member (or as the array [name, content]).

ReadResult<Mode> read_mode(const Json& v);
ReadResult<OnExceed> read_on_exceed(const Json& v);
ReadResult<Tier> read_tier(const Json& v);
ReadResult<LayerKind> read_layer_kind(const Json& v);

ReadResult<WaitChoice> read_wait_choice(const Json& v);
ReadResult<OnTimeout> read_on_timeout(const Json& v);

// A pair of minutes of the day, [start, end].
ReadResult<MinuteWindow> read_minute_window(const Json& v);

ReadResult<WaitSettings> read_wait_settings(const Json& v);
ReadResult<Conditions> read_conditions(const Json& v);
ReadResult<Rule> read_rule(const Json& v);
ReadResult<Layer> read_layer(const Json& v);
ReadResult<Agent> read_agent(const Json& v);
ReadResult<DaySchedule> read_day_schedule(const Json& v);
ReadResult<Rhythm> read_rhythm(const Json& v);
ReadResult<GlobalSettings> read_global_settings(const Json& v);
ReadResult<RuleSet> read_rule_set(const Json& v);

// One JSON text holding a rule set: the strict parse (nothing but white
// space after the value), then read_rule_set.
ReadResult<RuleSet> rule_set_from_json_text(std::string_view text);

// ---- Writers ------------------------------------------------------------

// The JSON value of the whole rule set. Optional members of rules and
// conditions are left out when absent; the optional settings are written as
// null; object members come in key order.
Json rule_set_to_value(const RuleSet& rules);

// "allow", "ask" or "never".
Json mode_serialize(Mode mode);
// "low", "money_send", "irreversible_flagged" or "never".
Json tier_serialize(Tier tier);
// {"on_timeout": {"kind", ["value"]}, "wait": {"kind", ["value"]}}.
Json wait_settings_serialize(const WaitSettings& wait);

// Adds the member `destinations` to an object being built: an array of the
// texts, or null when absent.
void serialize_destinations_field(Json& object, const std::optional<std::vector<std::string>>& destinations);

}  // namespace korva
