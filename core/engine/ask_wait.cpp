#include "core/engine/ask_wait.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace korva {
namespace {

constexpr std::int64_t kMinutesPerDay = 1440;

std::uint64_t seconds_until_minute(std::uint32_t target, std::uint32_t start) {
  const std::uint64_t t = target % kMinutesPerDay;
  const std::uint64_t s = start % kMinutesPerDay;
  return t > s ? 60 * (t - s) : 60 * (t + kMinutesPerDay - s);
}

// The local minute at which the ask surfaced, worked out from its creation
// minute and the time that passed, never from the clock. Wide arithmetic
// keeps a row with absurd times from overflowing.
std::uint16_t surfacing_minute(const Ask& ask) {
  const __int128 elapsed_minutes = (static_cast<__int128>(ask.surface_at_ts) - ask.created_ts) / 60;
  __int128 m = (elapsed_minutes + ask.created_minute) % kMinutesPerDay;
  if (m < 0) m += kMinutesPerDay;
  return static_cast<std::uint16_t>(m);
}

AskStatus status_at(const Ask& ask, std::int64_t now) {
  const std::uint16_t m = surfacing_minute(ask);
  const auto w = ask_wait_seconds(ask.wait.wait, m);
  const __int128 elapsed = static_cast<__int128>(now) - ask.surface_at_ts;
  if (!w || elapsed < static_cast<__int128>(*w)) return AskStatus::Waiting;
  if (ask.wait.on_timeout.kind != OnTimeoutKind::HoldUntilMinuteOfDay) return AskStatus::TimedOut;
  // The hold counts from the whole minute in which the wait ran out.
  const auto ran_out = static_cast<std::uint32_t>((*w / 60 + m) % kMinutesPerDay);
  const std::uint64_t hold = seconds_until_minute(ask.wait.on_timeout.value, ran_out);
  if (elapsed < static_cast<__int128>(*w) + hold) return AskStatus::Held;
  return AskStatus::TimedOut;
}

}  // namespace

std::optional<std::int64_t> ask_sweep_due(const Ask& ask) {
  // From the moment a held ask surfaces, the clock may stand anywhere in its
  // wait or its hold (the caller's time may even step back), so the sweep
  // looks at it each time. There are never more of them than open asks.
  if (ask.status == AskStatus::Held) return ask.surface_at_ts;
  if (ask.status != AskStatus::Waiting) return std::nullopt;
  // A waiting ask stays waiting exactly while less than its wait has passed
  // since it surfaced (status_at above).
  const auto w = ask_wait_seconds(ask.wait.wait, surfacing_minute(ask));
  if (!w) return std::nullopt;
  const __int128 due = static_cast<__int128>(ask.surface_at_ts) + static_cast<__int128>(*w);
  if (due > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(due);
}

std::optional<std::uint64_t> ask_wait_seconds(const WaitChoice& choice, std::uint16_t start_minute) {
  switch (choice.kind) {
    case WaitChoiceKind::Secs30: return 30;
    case WaitChoiceKind::Min2: return 120;
    case WaitChoiceKind::Min5: return 300;
    case WaitChoiceKind::Min15: return 900;
    case WaitChoiceKind::Hour1: return 3600;
    case WaitChoiceKind::Hour4: return 14400;
    case WaitChoiceKind::UntilMinuteOfDay: return seconds_until_minute(choice.value, start_minute);
    case WaitChoiceKind::UntilAnswered: return std::nullopt;
    case WaitChoiceKind::CustomSecs: return choice.value;
  }
  return std::nullopt;
}

AsksResult<void> update_ask_timeouts(AsksStore& store, std::int64_t now) {
  // Only the asks whose time may have come are visited, in id order; the ids
  // are taken first, so the sweep never changes the index it walks.
  const std::vector<std::string> ids = store.asks.due_for_sweep(now);
  for (const auto& id : ids) {
    const Ask* current = find_ask(store, id);
    if (current == nullptr) continue;
    if (current->status != AskStatus::Waiting && current->status != AskStatus::Held) continue;
    if (now < current->surface_at_ts) continue;
    const AskStatus next = status_at(*current, now);
    if (next == current->status) continue;
    Ask changed = *current;
    changed.status = next;
    if (auto ok = put_ask(store, changed); !ok) return ok;
    store.asks.insert_or_assign(id, std::move(changed));
  }
  return {};
}

AsksResult<void> set_ask_wait(AsksStore& store, std::string_view ask_id, const WaitSettings& wait) {
  const Ask* current = find_ask(store, ask_id);
  if (current == nullptr) return std::unexpected(AsksError::of(AsksError::Kind::UnknownAsk));
  if (!is_open_status(current->status)) return std::unexpected(AsksError::of(AsksError::Kind::AlreadyAnswered));
  Ask changed = *current;
  changed.wait = wait;
  if (auto ok = put_ask(store, changed); !ok) return ok;
  std::string id = changed.id;
  store.asks.insert_or_assign(std::move(id), std::move(changed));
  return {};
}

}  // namespace korva
