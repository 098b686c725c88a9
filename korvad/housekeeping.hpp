#pragma once
// The work the request loop does between requests on the main thread, each
// step on its own trigger: the phone link's events, the daily proofs, the
// retention of saved copies, marking newly registered agents, the team hub,
// and the second key's waiting actions. Steps whose subsystems the service
// does not hold yet keep their places and do nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "korvad/phone_events.hpp"
#include "korvad/service_context.hpp"

namespace korva {

struct Engine;

// How often the interval steps run.
inline constexpr std::chrono::seconds kRetentionInterval{60};
inline constexpr std::chrono::seconds kAgentsInterval{5};
inline constexpr std::chrono::seconds kEffectsFoldRetryInterval{60};
inline constexpr std::chrono::seconds kHubSweepInterval{1};

// The steps in the order every pass runs them.
enum class HousekeepingStep : std::uint8_t { PhoneEvents, Proofs, Retention, Agents, TeamHub, SecondKey };

// What the loop remembers between passes. It lives as long as the process
// and outlives a reload of the engine; none of it is stored. An unset timer
// counts as due.
struct HousekeepingState {
  std::optional<std::int64_t> last_proof_day;
  bool proofs_checked = false;
  std::optional<std::chrono::steady_clock::time_point> retention_at;
  std::optional<std::chrono::steady_clock::time_point> agents_at;
  std::optional<std::chrono::steady_clock::time_point> hub_sweep_at;
  // When folding the effects journal last failed: it is tried again only
  // an interval later, so a full disk does not cost every request a
  // rewrite of effects.json.
  std::optional<std::chrono::steady_clock::time_point> effects_fold_failed_at;
  // Ids of the asks already handed to the team hub.
  std::set<std::string> hub_sent;
};

// The clocks a pass reads. The timers run on the monotonic clock, so a
// change of the system time neither holds a step back nor runs it early;
// everything stamped in files and the ledger comes from unix_now, and the
// local day from the calendar's UTC offset, the same one the proofs use.
struct HousekeepingClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

class Housekeeping {
 public:
  Housekeeping();
  explicit Housekeeping(HousekeepingClocks clocks);

  // Runs the steps that are due; never blocks and never stops the loop:
  // every step swallows its own failures.
  void run_due_steps(ServiceContext& context);

  const HousekeepingState& state() const { return state_; }

  // Told of every step that ran in a pass, in order; for tests.
  void set_step_observer(std::function<void(HousekeepingStep)> observer) { observer_ = std::move(observer); }

 private:
  void ran(HousekeepingStep step) const;

  HousekeepingClocks clocks_;
  HousekeepingState state_;
  // The owner's phone step: its refresh timers and the channel its draft
  // workers report on (kept apart from the state, which is copied).
  PhoneEventsState phone_;
  std::function<void(HousekeepingStep)> observer_;
};

// What became of agents.json in one agents step.
enum class AgentsStepResult : std::uint8_t {
  NotRead,      // missing, not JSON or a bad record: left exactly as it is
  Unchanged,    // every agent was already announced, or there is none
  Written,      // the newly announced agents were written back
  WriteFailed,  // the write failed; the file is as it was
  Busy,         // the korva tool is changing the file; tried again next pass
};

// Marks every registered agent that has not been announced yet and writes
// the registry back, but only when an entry changed. The file is read again
// just before the write and the marks are put on what it holds then, so an
// agent registered meanwhile is kept (and marked in a later pass) rather
// than lost along with its token. The registry's lock is held from that
// second read to the write; while the korva tool holds it, the pass does
// nothing. `before_write` runs between the two reads (tests add an agent
// there).
AgentsStepResult announce_new_agents(const std::filesystem::path& data_dir,
                                     const std::function<void()>& before_write = {});

// The main loop's share of the team hub at `now` (Unix seconds) and
// `instant` (monotonic): every outcome the hub thread has sent is recorded
// as an answer from the channel "team" (Approved a yes, Denied and Expired a
// no) while its ask is still open; an outcome for an ask that is no longer
// open changes nothing. Then, at most once a second (`swept_at` remembers
// when), the asks' time-outs are swept, `sent` loses the ids that are no
// longer open asks, and every open low-tier ask whose recommendation does
// not rest on an untrusted or unknown value is handed to the hub thread
// once. Never waits on either channel.
void hub_step(TeamHubLink& link, Engine& engine, std::set<std::string>& sent,
              std::optional<std::chrono::steady_clock::time_point>& swept_at,
              std::chrono::steady_clock::time_point instant, std::int64_t now);

}  // namespace korva
