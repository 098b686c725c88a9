#include "core/engine/engine_answer.hpp"

#include <limits>
#include <utility>

#include "core/engine/answer.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/foundation/codec.hpp"

namespace korva {
namespace {

// How long a first key waits for a holder when the second key's settings
// cannot be trusted to say.
constexpr std::int64_t kFallbackSecondKeyWaitSecs = 1800;

constexpr std::string_view kSupersededText = "already answered by a newer question";
constexpr std::string_view kFirstKeyInText = "your key is in; waiting for the second key";
constexpr std::string_view kAlreadyAnsweredText = "already answered";

// The answering device lives in the asks store only for the length of one
// answer, so that the store's ledger entry can carry it. Clearing it in a
// destructor keeps a device from one answer from ever reaching the entry of
// the next, whichever way the answer ends.
class AnswerDeviceSlot {
 public:
  AnswerDeviceSlot(AsksStore& store, const std::optional<std::string>& device) : store_(store) {
    if (device && is_hex8(*device)) {
      store_.answer_device = *device;
    } else {
      store_.answer_device.reset();
    }
  }
  ~AnswerDeviceSlot() { store_.answer_device.reset(); }
  AnswerDeviceSlot(const AnswerDeviceSlot&) = delete;
  AnswerDeviceSlot& operator=(const AnswerDeviceSlot&) = delete;

 private:
  AsksStore& store_;
};

std::string_view recorded_channel(std::string_view channel) {
  for (std::string_view known : {"app", "notice", "cli", "phone", "team"}) {
    if (channel == known) return known;
  }
  return "app";
}

bool takes_no_first_key(AskStatus status) {
  return status == AskStatus::Approved || status == AskStatus::DeniedByUser || status == AskStatus::Killed ||
         status == AskStatus::RefusedFlood;
}

// The person's yes to an ask that needs a second key: it is recorded, and
// the ask stays open, waiting with no time limit of its own, until a holder
// answers or the pending entry runs out.
void take_first_key(Engine& engine, const Ask& ask, std::string_view rule, std::int64_t now,
                    std::string_view channel) {
  std::optional<std::string> payee;
  if (moves_money_or_withdraws(ask.request.action) && ask.request.payee) payee = payee_hash(*ask.request.payee);

  log_answer(engine.log, engine.data_dir.value_or(""), ask, "first_key", channel, now, engine.asks.answer_device);

  SecondKeyState& state = engine.second_key;
  if (now > state.clock) state.clock = now;
  const Settings* settings = state.mode.in_force();
  const std::int64_t wait = settings ? settings->wait_secs : kFallbackSecondKeyWaitSecs;

  // The wait comes from a signed file, but a deadline that wrapped round
  // would expire the entry at once: it stops at the largest time instead.
  std::int64_t deadline = 0;
  if (__builtin_add_overflow(state.clock, wait, &deadline)) {
    deadline = wait > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  Pending pending{ask.id, std::string(rule), state.clock, deadline, std::move(payee)};
  state.pending.insert_or_assign(ask.id, std::move(pending));

  Json event = Json::object();
  event.set("ask_id", ask.id);
  event.set("step", "asked");
  event.set("holder", nullptr);
  event.set("rule", rule);
  log_second_key_event(engine.log, engine.data_dir.value_or(""), event, state.clock);

  save_second_key_state(engine);

  // The pending entry is what now keeps the ask from running; a failed wait
  // change only leaves the ask's old time-out in place, which ends in a no.
  (void)set_ask_wait(engine.asks, ask.id,
                     WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()});
}

AnswerResult answer_steps(Engine& engine, std::string_view ask_id, bool yes, bool always, std::int64_t now,
                          std::string_view channel) {
  const Ask* found = find_ask(engine.asks, ask_id);
  if (found != nullptr && found->status == AskStatus::Superseded) {
    return std::unexpected(std::string(kSupersededText));
  }

  if (yes && found != nullptr) {
    if (const auto rule = second_key_rule_for(engine.second_key, found->request)) {
      if (engine.second_key.pending.contains(ask_id)) return std::unexpected(std::string(kFirstKeyInText));
      if (takes_no_first_key(found->status)) return std::unexpected(std::string(kAlreadyAnsweredText));
      // A copy: the wait change at the end replaces the ask in the map.
      const Ask ask = *found;
      take_first_key(engine, ask, *rule, now, channel);
      return {};
    }
  }

  if (!yes && engine.second_key.pending.contains(ask_id)) {
    // The pending entry goes first, so no holder's yes can approve an ask
    // the person has just refused.
    second_key_pending_remove(engine.second_key, ask_id);
    save_second_key_state(engine);
  }

  if (auto answered = asks_answer(engine.asks, ask_id, yes, always, now, engine.log,
                                  engine.data_dir.value_or(""), channel);
      !answered) {
    return std::unexpected(answered.error().text());
  }

  if (const Ask* after = find_ask(engine.asks, ask_id); after != nullptr && !after->script.empty()) {
    record_script_answers(engine.agent_files, after->script, yes, now, engine.data_dir);
  }
  return {};
}

}  // namespace

AnswerResult engine_answer(Engine& engine, std::string_view ask_id, bool yes, bool always, std::int64_t now,
                           std::string_view channel) {
  return engine_answer_with_device(engine, ask_id, yes, always, now, channel, std::nullopt);
}

AnswerResult engine_answer_with_device(Engine& engine, std::string_view ask_id, bool yes, bool always,
                                       std::int64_t now, std::string_view channel,
                                       const std::optional<std::string>& device) {
  const AnswerDeviceSlot slot(engine.asks, device);
  return answer_steps(engine, ask_id, yes, always, now, recorded_channel(channel));
}

AnswerResult change_ask_wait(Engine& engine, std::string_view ask_id, const WaitChoice& choice) {
  if (auto changed = set_ask_wait(engine.asks, ask_id, WaitSettings{choice, OnTimeout::deny()}); !changed) {
    return std::unexpected(changed.error().text());
  }
  return {};
}

}  // namespace korva
