#pragma once
// When the main loop last fed a phone link its asks list and its cards. The
// loop keeps one of these per link between passes; the owner's phone step
// and the second-key holders' steps share the rule below.

#include <chrono>
#include <optional>

namespace korva {

// The asks list goes at most once a second, the cards every five seconds:
// "a whole second" is at least 1000 ms of the monotonic clock.
inline constexpr std::chrono::milliseconds kPhoneAsksRefresh{1000};
inline constexpr std::chrono::milliseconds kPhoneCardsRefresh{5000};

struct PhoneTimers {
  using Instant = std::chrono::steady_clock::time_point;
  // The last asks refresh and the last cards refresh; unset: due now.
  std::optional<Instant> asks_sent;
  std::optional<Instant> cards_sent;
  // Whether the timers were armed for the link's current pairing. It drops
  // back whenever the link is not paired, so each new pairing gets the
  // asks and the cards at once.
  bool started = false;
};

// True when nothing was sent yet or at least `interval` has passed since.
inline bool phone_refresh_due(const std::optional<PhoneTimers::Instant>& sent, PhoneTimers::Instant now,
                              std::chrono::milliseconds interval) {
  return !sent || now - *sent >= interval;
}

// The pairing check of one pass: not paired drops `started` and gives false;
// the first paired pass after that unsets both instants so everything is
// refreshed at once.
inline bool phone_timers_paired(PhoneTimers& timers, bool paired) {
  if (!paired) {
    timers.started = false;
    return false;
  }
  if (!timers.started) {
    timers.asks_sent.reset();
    timers.cards_sent.reset();
    timers.started = true;
  }
  return true;
}

}  // namespace korva
