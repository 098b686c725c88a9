/*
 * Writes a rule set as one YAML document by sending a stream of events to libyaml, which lays out
 * the text and hands it back in pieces to be collected in a string. One function per record type
 * walks the model from the agents and layers down to single members, and all of them share the
 * same emitter. Event order is the contract: stream, document and mapping starts need their
 * matching ends, and a key must be followed by exactly one value. Errors are not returned along
 * the way but are looked at once, after the final flush.
 */
#include "core/policy/rule_set_yaml_write.hpp"

#include <yaml.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/foundation/fatal.hpp"
#include "core/model/action_kind.hpp"

namespace korva {
namespace {

// A thin layer over libyaml's emitter. Every event goes through emit(); the
// first failure is remembered and later events are dropped, so the writer
// can be driven straight through and checked once at the end.
class Emitter {
 public:
  // The members' own initializers have run by now, so the output string exists before its address
  // is given to libyaml. If initialization fails, no setting is touched.
  Emitter() {
    initialized_ = yaml_emitter_initialize(&emitter_) != 0;
    ok_ = initialized_;
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, &Emitter::append, &out_);
    yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
    // Non-ASCII text is written as it is rather than escaped, and long texts
    // are never folded over several lines.
    yaml_emitter_set_unicode(&emitter_, 1);
    // libyaml takes a negative width as no limit.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  // Asks initialized_ rather than ok_, because an emitter that failed halfway still owns buffers
  // that have to be released.
  ~Emitter() {
    if (initialized_) yaml_emitter_delete(&emitter_);
  }
  // libyaml holds the address of out_, so a copied emitter would keep writing into the string of
  // the first. Deleting the copies also rules out moves.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool ok() const { return ok_; }
  // Empties the emitter's string, so call it once and only after flush(); before that, part of the
  // text may still be in libyaml's buffer.
  std::string take() { return std::move(out_); }

  void stream_start() {
    yaml_event_t e;
    // The event is passed by reference, so emit() sees it filled in: the initializing call
    // finishes before emit() starts.
    emit(yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING), e);
  }
  void stream_end() {
    yaml_event_t e;
    emit(yaml_stream_end_event_initialize(&e), e);
  }
  void document_start() {
    yaml_event_t e;
    // No version or tag directives, and the final 1 makes the start implicit, so no "---" line is
    // asked for.
    emit(yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1), e);
  }
  void document_end() {
    yaml_event_t e;
    emit(yaml_document_end_event_initialize(&e, 1), e);
  }
  void mapping_start(bool flow = false) {
    yaml_event_t e;
    // Without an anchor or a tag, and with the tag marked implicit, the reader gets a bare
    // mapping.
    emit(yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1,
                                             flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE),
         e);
  }
  void mapping_end() {
    yaml_event_t e;
    emit(yaml_mapping_end_event_initialize(&e), e);
  }
  // Flow style is for short lists on one line, such as [540, 1020]. libyaml writes a sequence
  // without elements as [] in block style too.
  void sequence_start(bool flow = false) {
    yaml_event_t e;
    emit(yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1,
                                              flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE),
         e);
  }
  void sequence_end() {
    yaml_event_t e;
    emit(yaml_sequence_end_event_initialize(&e), e);
  }

  // A word the reader resolves by its look: a wire name, a number, true,
  // false or null.
  void plain(std::string_view word) { scalar(word, YAML_PLAIN_SCALAR_STYLE); }
  // A text member: double quotes keep every text a text, whatever it says,
  // and escape what YAML could not hold otherwise.
  void text(std::string_view value) { scalar(value, YAML_DOUBLE_QUOTED_SCALAR_STYLE); }
  void number(std::int64_t n) { plain(std::to_string(n)); }
  void number(std::uint64_t n) { plain(std::to_string(n)); }
  void boolean(bool b) { plain(b ? "true" : "false"); }
  void null() { plain("null"); }

  // Must come after stream_end(). A failure here counts like a failed event.
  void flush() {
    if (ok_ && yaml_emitter_flush(&emitter_) == 0) ok_ = false;
  }

 private:
  // Called by libyaml with the address of out_ as `data`. The bytes come with a length and no
  // terminator, and returning 1 reports success.
  static int append(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void scalar(std::string_view value, yaml_scalar_style_t style) {
    yaml_event_t e;
    const bool plain_style = style == YAML_PLAIN_SCALAR_STYLE;
    // libyaml copies the value and does not write to it, which makes the const_cast acceptable.
    // The length is passed, so the view needs no terminator. Of the two flags, the one that fits
    // the style is set, because a scalar without a tag needs it. Text that is not valid UTF-8
    // makes this return 0.
    const int made = yaml_scalar_event_initialize(
        &e, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
        static_cast<int>(value.size()), plain_style ? 1 : 0, plain_style ? 0 : 1, style);
    emit(made, e);
  }

  // The emitter takes the event over whether it succeeds or not; an event
  // that could not even be made owns nothing.
  void emit(int made, yaml_event_t& e) {
    if (made == 0) {
      ok_ = false;
      return;
    }
    if (!ok_) {
      // After an earlier failure libyaml never receives this event, so its memory has to be
      // released here.
      yaml_event_delete(&e);
      return;
    }
    if (yaml_emitter_emit(&emitter_, &e) == 0) ok_ = false;
  }

  yaml_emitter_t emitter_{};
  std::string out_;
  // Kept apart from ok_, which can turn false later while the emitter still has to be deleted.
  bool initialized_ = false;
  bool ok_ = false;
};

// Keys are fixed lower-case names, so they need no quotes.
void key(Emitter& y, std::string_view name) { y.plain(name); }

void text_member(Emitter& y, std::string_view name, std::string_view value) {
  key(y, name);
  y.text(value);
}

void word_member(Emitter& y, std::string_view name, std::string_view word) {
  key(y, name);
  y.plain(word);
}

// Writes the key even without a value, as null. The conditions test for a value first and so leave
// absent limits out, while the settings call this directly and show them as null.
template <class N>
void optional_number_member(Emitter& y, std::string_view name, const std::optional<N>& value) {
  key(y, name);
  if (value) {
    // Widens to the 64-bit type of the same sign, since a 32-bit value would fit both number()
    // overloads equally well and the call would not compile.
    y.number(static_cast<std::conditional_t<std::is_signed_v<N>, std::int64_t, std::uint64_t>>(*value));
  } else {
    y.null();
  }
}

void minute_window(Emitter& y, const MinuteWindow& window) {
  y.sequence_start(true);
  y.number(std::uint64_t{window.start});
  y.number(std::uint64_t{window.end});
  y.sequence_end();
}

// Only members that are set are written; if there are none, the mapping is still written, empty.
void conditions(Emitter& y, const Conditions& c) {
  y.mapping_start();
  if (c.max_amount_per_action) optional_number_member(y, "max_amount_per_action", c.max_amount_per_action);
  if (c.max_amount_per_day) optional_number_member(y, "max_amount_per_day", c.max_amount_per_day);
  if (c.max_amount_per_week) optional_number_member(y, "max_amount_per_week", c.max_amount_per_week);
  if (c.destinations) {
    key(y, "destinations");
    // An empty list comes out as [], which reads back as an empty list; a bare key would read back
    // as absent.
    y.sequence_start();
    for (const std::string& d : *c.destinations) y.text(d);
    y.sequence_end();
  }
  if (c.max_count_per_day) optional_number_member(y, "max_count_per_day", c.max_count_per_day);
  if (c.max_attachment_bytes) optional_number_member(y, "max_attachment_bytes", c.max_attachment_bytes);
  if (c.working_hours) {
    key(y, "working_hours");
    minute_window(y, *c.working_hours);
  }
  if (c.quiet_hours) {
    key(y, "quiet_hours");
    minute_window(y, *c.quiet_hours);
  }
  if (c.expires_at) optional_number_member(y, "expires_at", c.expires_at);
  // Tests for presence, not for truth, so an explicit false is written too.
  if (c.origin_trusted_only) {
    key(y, "origin_trusted_only");
    y.boolean(*c.origin_trusted_only);
  }
  if (c.effect_at_most) word_member(y, "effect_at_most", effect_name(*c.effect_at_most));
  y.mapping_end();
}

void wait_choice(Emitter& y, const WaitChoice& choice) {
  y.mapping_start();
  word_member(y, "kind", wait_choice_kind_name(choice.kind));
  // Kinds without a value get no such key; the reader in turn refuses a kind such as custom_secs
  // when its value is missing.
  if (choice.has_value()) {
    key(y, "value");
    y.number(std::uint64_t{choice.value});
  }
  y.mapping_end();
}

void on_timeout(Emitter& y, const OnTimeout& timeout) {
  y.mapping_start();
  word_member(y, "kind", on_timeout_kind_name(timeout.kind));
  if (timeout.has_value()) {
    key(y, "value");
    y.number(std::uint64_t{timeout.value});
  }
  y.mapping_end();
}

void origin(Emitter& y, const Origin& o) {
  y.mapping_start();
  word_member(y, "kind", origin_kind_name(o.kind));
  // The reader rejects a source text on kinds that take none, such as user, so it is written only
  // where it belongs.
  if (o.has_source()) text_member(y, "source", o.source);
  y.mapping_end();
}

void rule(Emitter& y, const Rule& r) {
  y.mapping_start();
  text_member(y, "id", r.id);
  // An empty agent is written as "" and so stays distinct from an absent one.
  if (r.agent) text_member(y, "agent", *r.agent);
  if (r.service) text_member(y, "service", *r.service);
  if (r.scope) text_member(y, "scope", *r.scope);
  if (r.action) word_member(y, "action", action_kind_name(*r.action));
  word_member(y, "mode", mode_name(r.mode));
  key(y, "conditions");
  conditions(y, r.conditions);
  word_member(y, "on_exceed", on_exceed_name(r.on_exceed));
  if (r.wait) {
    // The outer key holds a record whose first member is also called wait, so the repeated name is
    // intended.
    key(y, "wait");
    y.mapping_start();
    key(y, "wait");
    wait_choice(y, r.wait->wait);
    key(y, "on_timeout");
    on_timeout(y, r.wait->on_timeout);
    y.mapping_end();
  }
  key(y, "origin");
  origin(y, r.origin);
  y.mapping_end();
}

void layer(Emitter& y, const Layer& l) {
  y.mapping_start();
  word_member(y, "kind", layer_kind_name(l.kind));
  text_member(y, "name", l.name);
  key(y, "rules");
  y.sequence_start();
  // Rules keep the order they have in the layer.
  for (const Rule& r : l.rules) rule(y, r);
  y.sequence_end();
  y.mapping_end();
}

void agent(Emitter& y, const Agent& a) {
  y.mapping_start();
  text_member(y, "id", a.id);
  text_member(y, "name", a.name);
  text_member(y, "platform", a.platform);
  text_member(y, "host", a.host);
  text_member(y, "profile", a.profile);
  y.mapping_end();
}

// One mapping entry whose value is the sequence of the tiers' wire names.
void tier_list_member_serialize(Emitter& y, std::string_view name, std::span<const Tier> tiers) {
  key(y, name);
  // Tier names are plain words and few, so they go on one line, as in [low, money_send].
  y.sequence_start(true);
  for (Tier t : tiers) y.plain(tier_name(t));
  y.sequence_end();
}

void rhythm(Emitter& y, const Rhythm& r) {
  y.mapping_start();
  key(y, "schedule");
  y.mapping_start();
  key(y, "night_start");
  y.number(std::uint64_t{r.schedule.night_start});
  key(y, "night_end");
  y.number(std::uint64_t{r.schedule.night_end});
  y.mapping_end();
  tier_list_member_serialize(y, "day_tiers", r.day_tiers);
  tier_list_member_serialize(y, "night_tiers", r.night_tiers);
  y.mapping_end();
}

void settings(Emitter& y, const GlobalSettings& s) {
  y.mapping_start();
  optional_number_member(y, "stop_after_consecutive_blocks", s.stop_after_consecutive_blocks);
  optional_number_member(y, "daily_budget_cents", s.daily_budget_cents);
  optional_number_member(y, "weekly_budget_cents", s.weekly_budget_cents);
  key(y, "kill_switch");
  y.boolean(s.kill_switch);
  key(y, "interruption_limit_per_day");
  y.number(std::uint64_t{s.interruption_limit_per_day});
  key(y, "rhythm");
  // An absent rhythm is written as null, like the optional numbers above, so the key is there in
  // both cases.
  if (s.rhythm) {
    rhythm(y, *s.rhythm);
  } else {
    y.null();
  }
  key(y, "origin_lock");
  y.boolean(s.origin_lock);
  y.mapping_end();
}

}  // namespace

std::string rule_set_serialize_yaml(const RuleSet& rules) {
  Emitter y;
  y.stream_start();
  y.document_start();
  y.mapping_start();
  key(y, "agents");
  y.sequence_start();
  for (const Agent& a : rules.agents) agent(y, a);
  y.sequence_end();
  key(y, "layers");
  y.sequence_start();
  for (const Layer& l : rules.layers) layer(y, l);
  y.sequence_end();
  key(y, "settings");
  settings(y, rules.settings);
  y.mapping_end();
  y.document_end();
  y.stream_end();
  // Pushes out what libyaml still holds before the result is checked and taken.
  y.flush();
  // One check is enough, because ok_ never returns to true after a failure, wherever in the walk
  // it happened.
  if (!y.ok()) fatal("yaml");
  return y.take();
}

}  // namespace korva
