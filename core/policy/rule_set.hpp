#pragma once
// The owner's rule set as plain values: the agents, the ordered layers of
// rules and the global settings, with every enumeration the rules name.
//
// A rule set is read whole, copied whole when an edit is prepared and
// replaced whole when saved, so every type here is a value type with
// equality. Members that may be left out are std::optional; members with a
// default hold it from construction, so a record built in code and a record
// read without that member are the same value.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/action_kind.hpp"
#include "core/model/origin.hpp"

namespace korva {

// ---- Plain enumerations -------------------------------------------------
// The enumerators are declared in the order of their wire names, and that
// order is the one used wherever values are compared (the strictest mode,
// the most lasting effect, the highest tier), so the built-in comparison of
// scoped enumerations is the comparison the rules mean.

enum class Mode { Allow, Ask, Never };
inline constexpr std::array<std::string_view, 3> kModeNames = {"allow", "ask", "never"};

enum class OnExceed { Ask, Deny };
inline constexpr std::array<std::string_view, 2> kOnExceedNames = {"ask", "deny"};

enum class Tier { Low, MoneySend, IrreversibleFlagged, Never };
inline constexpr std::array<std::string_view, 4> kTierNames = {"low", "money_send", "irreversible_flagged",
                                                               "never"};

enum class LayerKind { Base, Space, Environment, Agent, Pack };
inline constexpr std::array<std::string_view, 5> kLayerKindNames = {"base", "space", "environment", "agent",
                                                                    "pack"};

std::string_view mode_name(Mode mode);
std::string_view on_exceed_name(OnExceed on_exceed);
std::string_view tier_name(Tier tier);
std::string_view layer_kind_name(LayerKind kind);

// The value with exactly this wire name (case matters), or none.
std::optional<Mode> mode_from_name(std::string_view name);
std::optional<OnExceed> on_exceed_from_name(std::string_view name);
std::optional<Tier> tier_from_name(std::string_view name);
std::optional<LayerKind> layer_kind_from_name(std::string_view name);

// ---- Tagged values ------------------------------------------------------
// Two enumerations carry data in some of their values (a third, a value's
// origin, is shared by every floor and lives in core/model). Each is a kind plus
// the data; the data member is meaningful only for the kinds that carry it
// and stays at its zero value otherwise. Build them through the named
// constructors so that equality and the writers see one form per value.

enum class WaitChoiceKind {
  Secs30,
  Min2,
  Min5,
  Min15,
  Hour1,
  Hour4,
  UntilMinuteOfDay,
  UntilAnswered,
  CustomSecs,
};
inline constexpr std::array<std::string_view, 9> kWaitChoiceKindNames = {
    "secs30", "min2", "min5", "min15", "hour1", "hour4", "until_minute_of_day", "until_answered", "custom_secs"};

// How long an ask waits for the person. `value` is the local minute of the
// day (0 to 65535) for `UntilMinuteOfDay`, the number of seconds for
// `CustomSecs`, and 0 for every other kind.
struct WaitChoice {
  WaitChoiceKind kind = WaitChoiceKind::Secs30;
  std::uint32_t value = 0;

  static WaitChoice of(WaitChoiceKind kind) { return {kind, 0}; }
  static WaitChoice until_minute_of_day(std::uint16_t minute) {
    return {WaitChoiceKind::UntilMinuteOfDay, minute};
  }
  static WaitChoice custom_secs(std::uint32_t secs) { return {WaitChoiceKind::CustomSecs, secs}; }

  bool has_value() const {
    return kind == WaitChoiceKind::UntilMinuteOfDay || kind == WaitChoiceKind::CustomSecs;
  }

  friend bool operator==(const WaitChoice&, const WaitChoice&) = default;
};

enum class OnTimeoutKind { Deny, HoldUntilMinuteOfDay };
inline constexpr std::array<std::string_view, 2> kOnTimeoutKindNames = {"deny", "hold_until_minute_of_day"};

// What happens when an ask's wait runs out. `value` is the local minute of
// the day for `HoldUntilMinuteOfDay` and 0 for `Deny`.
struct OnTimeout {
  OnTimeoutKind kind = OnTimeoutKind::Deny;
  std::uint16_t value = 0;

  static OnTimeout deny() { return {OnTimeoutKind::Deny, 0}; }
  static OnTimeout hold_until_minute_of_day(std::uint16_t minute) {
    return {OnTimeoutKind::HoldUntilMinuteOfDay, minute};
  }

  bool has_value() const { return kind == OnTimeoutKind::HoldUntilMinuteOfDay; }

  friend bool operator==(const OnTimeout&, const OnTimeout&) = default;
};

std::string_view wait_choice_kind_name(WaitChoiceKind kind);
std::string_view on_timeout_kind_name(OnTimeoutKind kind);
std::optional<WaitChoiceKind> wait_choice_kind_from_name(std::string_view name);
std::optional<OnTimeoutKind> on_timeout_kind_from_name(std::string_view name);

// ---- Records ------------------------------------------------------------

struct WaitSettings {
  WaitChoice wait;
  OnTimeout on_timeout;

  friend bool operator==(const WaitSettings&, const WaitSettings&) = default;
};

// A window of local minutes of the day: from `start` (inclusive) to `end`
// (exclusive), running across midnight when start is later than end.
struct MinuteWindow {
  std::uint16_t start = 0;
  std::uint16_t end = 0;

  friend bool operator==(const MinuteWindow&, const MinuteWindow&) = default;
};

// The limits of an allow rule; an absent member sets no limit. Amounts are
// whole cents, times Unix seconds.
struct Conditions {
  std::optional<std::int64_t> max_amount_per_action;
  std::optional<std::int64_t> max_amount_per_day;
  std::optional<std::int64_t> max_amount_per_week;
  // Absent: any destination. Present and empty: no destination at all.
  std::optional<std::vector<std::string>> destinations;
  std::optional<std::uint32_t> max_count_per_day;
  std::optional<std::uint64_t> max_attachment_bytes;
  std::optional<MinuteWindow> working_hours;
  std::optional<MinuteWindow> quiet_hours;
  std::optional<std::int64_t> expires_at;
  std::optional<bool> origin_trusted_only;
  std::optional<Effect> effect_at_most;

  friend bool operator==(const Conditions&, const Conditions&) = default;
};

struct Rule {
  std::string id;
  std::optional<std::string> agent;
  std::optional<std::string> service;
  std::optional<std::string> scope;
  std::optional<ActionKind> action;
  // Always given when a rule is read; a rule built in code without a mode
  // says the strictest thing rather than the loosest.
  Mode mode = Mode::Never;
  Conditions conditions;
  OnExceed on_exceed = OnExceed::Deny;
  std::optional<WaitSettings> wait;
  Origin origin = Origin::rule();

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Layer {
  LayerKind kind = LayerKind::Base;
  std::string name;
  std::vector<Rule> rules;

  friend bool operator==(const Layer&, const Layer&) = default;
};

struct Agent {
  std::string id;
  std::string name;
  std::string platform;
  std::string host;
  std::string profile;

  friend bool operator==(const Agent&, const Agent&) = default;
};

// The night window, in local minutes of the day.
struct DaySchedule {
  std::uint16_t night_start = 0;
  std::uint16_t night_end = 0;

  friend bool operator==(const DaySchedule&, const DaySchedule&) = default;
};

struct Rhythm {
  DaySchedule schedule;
  std::vector<Tier> day_tiers;
  std::vector<Tier> night_tiers;

  friend bool operator==(const Rhythm&, const Rhythm&) = default;
};

struct GlobalSettings {
  std::optional<std::uint32_t> stop_after_consecutive_blocks;
  std::optional<std::int64_t> daily_budget_cents;
  std::optional<std::int64_t> weekly_budget_cents;
  bool kill_switch = false;
  std::uint32_t interruption_limit_per_day = 0;
  std::optional<Rhythm> rhythm;
  // On unless the owner turns it off: values of unknown origin must not move
  // money or data on the rules alone.
  bool origin_lock = true;

  friend bool operator==(const GlobalSettings&, const GlobalSettings&) = default;
};

// What the policy core works out from a rule set's rules to find the ones
// that can apply to a request without walking every rule. It is derived
// data, not part of the value: a copy starts without it, an assignment drops
// it, and it never takes part in a comparison. The core builds it on first
// use and builds it again when the layers it was made from were replaced or
// resized; rules are replaced whole (as a loaded or saved rule set is),
// never edited in place once judged.
class RuleSetIndexSlot {
 public:
  RuleSetIndexSlot() = default;
  RuleSetIndexSlot(const RuleSetIndexSlot&) {}
  RuleSetIndexSlot(RuleSetIndexSlot&&) noexcept {}
  RuleSetIndexSlot& operator=(const RuleSetIndexSlot&) {
    reset();
    return *this;
  }
  RuleSetIndexSlot& operator=(RuleSetIndexSlot&&) noexcept {
    reset();
    return *this;
  }
  friend bool operator==(const RuleSetIndexSlot&, const RuleSetIndexSlot&) { return true; }

  // The index kept, none yet; type-erased so that this header needs no
  // part of the core.
  std::shared_ptr<const void> get() const {
    const std::lock_guard lock(mutex_);
    return index_;
  }
  void put(std::shared_ptr<const void> index) const {
    const std::lock_guard lock(mutex_);
    index_ = std::move(index);
  }

 private:
  void reset() { put(nullptr); }

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const void> index_;
};

struct RuleSet {
  std::vector<Agent> agents;
  std::vector<Layer> layers;
  GlobalSettings settings;
  RuleSetIndexSlot index;

  friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

}  // namespace korva
