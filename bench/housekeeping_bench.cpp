// The request loop's housekeeping, which runs before every hook request: a
// pass with nothing due, and a pass that runs the agents step over a
// registry of 100 agents that are all announced already; the same idle pass
// with a team hub running; and the hub's once-a-second sweep handing 100
// open asks to the hub thread. Then the owner's phone step: a pass with a
// paired phone and nothing due, the asks list with 100 open asks, and the
// cards over a 10,000-entry ledger with day, week and month proofs. Last
// the second-key holders: a pass with four paired holders and nothing due,
// and the holders' waiting lists with 100 asks waiting for a second key.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "core/action/agent_registry.hpp"
#include "core/engine/ask.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/signed_rules.hpp"
#include "core/proof/period_summary.hpp"
#include "core/proof/proof_close.hpp"
#include "core/proof/proof_write.hpp"
#include "core/relay/phone_ask_card.hpp"
#include "core/relay/phone_cards.hpp"
#include "korvad/housekeeping.hpp"
#include "korvad/phone_events.hpp"
#include "korvad/second_key_links.hpp"

namespace {

using namespace korva;

// A data folder with an owner key, rules signed with it that allow reading,
// and `agents` registered agents, all announced; the engine opened over it.
class HousekeepingFolder {
 public:
  explicit HousekeepingFolder(int agents) {
    if (home_.empty()) return;
    const std::vector<korva::bench::BenchRule> rows = {{"base.read", ActionKind::Read, Mode::Allow}};
    std::vector<Rec> registry;
    for (int i = 0; i < agents; ++i) {
      registry.push_back(Rec{"agent-" + std::to_string(i), sha256_hex("token-" + std::to_string(i)),
                             1'700'000'000 + i, true});
    }
    RuleSet rules = korva::bench::bench_rule_set(korva::bench::bench_base_layer(rows));
    if (!korva::bench::write_bench_data_folder(home_, std::move(rules), korva::bench::kBenchSignedAt, registry)) return;
    context_.data_dir = home_;
    auto engine = engine_open_handle(home_);
    if (!engine) return;
    context_.engine = std::move(*engine);
    ready_ = true;
  }
  ~HousekeepingFolder() {
    context_.engine.reset();
  }
  HousekeepingFolder(const HousekeepingFolder&) = delete;
  HousekeepingFolder& operator=(const HousekeepingFolder&) = delete;

  bool ready() const { return ready_; }
  ServiceContext& context() { return context_; }

 private:
  // Removed with everything in it when the folder goes.
  korva::bench::BenchDir dir_{"korva-housekeeping-bench"};
  const std::filesystem::path& home_ = dir_.path();
  ServiceContext context_;
  bool ready_ = false;
};

void BM_HousekeepingPassNothingDue(benchmark::State& state) {
  HousekeepingFolder folder(1);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  // The monotonic clock stands still, so after the first pass every timer
  // waits: what is left is the day check of the proofs and the second key's
  // look at its empty waiting list.
  const auto instant = std::chrono::steady_clock::now();
  Housekeeping housekeeping(HousekeepingClocks{[&] { return instant; }});
  housekeeping.run_due_steps(folder.context());
  for (auto _ : state) housekeeping.run_due_steps(folder.context());
}
BENCHMARK(BM_HousekeepingPassNothingDue)->Unit(benchmark::kMicrosecond);

void BM_HousekeepingAgentsStep100Unchanged(benchmark::State& state) {
  HousekeepingFolder folder(100);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  // Every pass is 5 s after the last, so the agents step runs in each one.
  auto instant = std::chrono::steady_clock::now();
  Housekeeping housekeeping(HousekeepingClocks{[&] { return instant; }});
  for (auto _ : state) {
    instant += kAgentsInterval;
    housekeeping.run_due_steps(folder.context());
  }
}
BENCHMARK(BM_HousekeepingAgentsStep100Unchanged)->Unit(benchmark::kMicrosecond);

// A low-tier ask waiting until answered, as the hub step hands it on.
Ask open_low_ask(int n) {
  Ask a;
  a.id = "A" + std::to_string(n);
  a.request.agent_id = "claude-code";
  a.request.action = ActionKind::Write;
  a.request.scope = "/home/ann/proj/file-" + std::to_string(n) + ".txt";
  a.request.now_unix = korva::bench::kBenchSignedAt;
  a.action_hash = action_hash(a.request);
  a.created_ts = korva::bench::kBenchSignedAt;
  a.surface_at_ts = korva::bench::kBenchSignedAt;
  a.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};
  a.recommendation = Recommendation{Suggest::Yes, RecommendationReason::LowRisk};
  a.shown = Shown{"Write", a.request.scope, "/home/ann/proj"};
  return a;
}

// The loop's ends of the hub channels, with the hub thread's ends held here
// in its place.
struct HubEnds {
  Channel<HubAsk> asks = make_channel<HubAsk>();
  Channel<HubOutcome> outcomes = make_channel<HubOutcome>();
};

void BM_HousekeepingPassHubNothingDue(benchmark::State& state) {
  HousekeepingFolder folder(1);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  HubEnds ends;
  folder.context().background.team_hub = TeamHubLink{std::move(ends.asks.sender), std::move(ends.outcomes.receiver)};
  // As above, with a hub running: the step finds no outcome waiting and its
  // once-a-second sweep is not due.
  const auto instant = std::chrono::steady_clock::now();
  Housekeeping housekeeping(HousekeepingClocks{[&] { return instant; }});
  housekeeping.run_due_steps(folder.context());
  for (auto _ : state) housekeeping.run_due_steps(folder.context());
  folder.context().background.team_hub.reset();
}
BENCHMARK(BM_HousekeepingPassHubNothingDue)->Unit(benchmark::kMicrosecond);

void BM_HubSweepAndSend100OpenAsks(benchmark::State& state) {
  HousekeepingFolder folder(1);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  Engine& engine = *folder.context().engine;
  for (int i = 0; i < 100; ++i) {
    const Ask ask = open_low_ask(i);
    if (!put_ask(engine.asks, ask)) {
      state.SkipWithError("asks.db not writable");
      return;
    }
    engine.asks.asks.insert_or_assign(ask.id, ask);
  }
  HubEnds ends;
  TeamHubLink link{std::move(ends.asks.sender), std::move(ends.outcomes.receiver)};
  // Every pass is a second after the last and the sent set starts empty, so
  // each one sweeps the time-outs and hands all 100 asks over: the most a
  // sweep ever does.
  auto instant = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> swept_at;
  std::set<std::string> sent;
  for (auto _ : state) {
    instant += kHubSweepInterval;
    sent.clear();
    hub_step(link, engine, sent, swept_at, instant, korva::bench::kBenchSignedAt);
    while (ends.asks.receiver.try_recv()) {
    }
  }
  if (sent.size() != 100) state.SkipWithError("not every ask was handed over");
}
BENCHMARK(BM_HubSweepAndSend100OpenAsks)->Unit(benchmark::kMicrosecond);

// A paired phone link without a thread: it keeps the last list and cards
// it was handed and counts them.
class BenchPhoneLink : public PhoneLink {
 public:
  bool send_pair(std::string, std::optional<std::string>, PairReplySender) override { return true; }
  bool send_unpair() override { return true; }
  bool send_info(PhoneInfoCards cards) override {
    ++infos;
    last_cards = std::move(cards);
    return true;
  }
  bool send_asks(std::vector<AskSummary> list) override {
    ++lists;
    last_list = std::move(list);
    return true;
  }
  std::optional<PhoneEvent> try_recv_event() override { return std::nullopt; }
  PhoneStatus clone_status() const override {
    PhoneStatus status;
    status.state = "paired";
    status.device = true;
    status.passkey = true;
    return status;
  }

  int infos = 0;
  int lists = 0;
  PhoneInfoCards last_cards;
  std::vector<AskSummary> last_list;
};

void BM_HousekeepingPassPhoneNothingDue(benchmark::State& state) {
  HousekeepingFolder folder(1);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  auto link = std::make_shared<BenchPhoneLink>();
  folder.context().background.phone_link = PhoneLinkHandle{link};
  // The first pass sends the asks and the cards; with the clock standing
  // still the phone step then only drains its (empty) channel and reads
  // the link's status.
  const auto instant = std::chrono::steady_clock::now();
  Housekeeping housekeeping(HousekeepingClocks{[&] { return instant; }});
  housekeeping.run_due_steps(folder.context());
  for (auto _ : state) housekeeping.run_due_steps(folder.context());
  if (link->lists != 1 || link->infos != 1) state.SkipWithError("the phone was fed more than once");
  folder.context().background.phone_link.reset();
}
BENCHMARK(BM_HousekeepingPassPhoneNothingDue)->Unit(benchmark::kMicrosecond);

void BM_PhoneAsksRefresh100OpenAsks(benchmark::State& state) {
  HousekeepingFolder folder(1);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  Engine& engine = *folder.context().engine;
  for (int i = 0; i < 100; ++i) {
    Ask ask = open_low_ask(i);
    ask.request.params = {Param{"path", ask.request.scope, true, Origin::user()}};
    if (!put_ask(engine.asks, ask)) {
      state.SkipWithError("asks.db not writable");
      return;
    }
    engine.asks.asks.insert_or_assign(ask.id, ask);
  }
  BenchPhoneLink link;
  PhoneEventsState phone;
  // Each pass a second after the last, with the cards just sent: the time-out
  // sweep and the list of all 100 cards, and nothing else.
  auto instant = std::chrono::steady_clock::now();
  for (auto _ : state) {
    instant += kPhoneAsksRefresh;
    phone.timers.cards_sent = instant;
    handle_phone_events(engine, link, phone, instant, korva::bench::kBenchSignedAt, 0, nullptr);
  }
  if (link.last_list.size() != 100) state.SkipWithError("not every ask was listed");
}
BENCHMARK(BM_PhoneAsksRefresh100OpenAsks)->Unit(benchmark::kMicrosecond);

void BM_PhoneCardsRefreshLedger10kWithProofs(benchmark::State& state) {
  HousekeepingFolder folder(1);
  if (!folder.ready()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  Engine& engine = *folder.context().engine;
  if (!engine.owner_key) {
    state.SkipWithError("no owner key to sign the proofs");
    return;
  }
  // 10,000 decisions over the 40 days before now, then every day, week and
  // month proof they close.
  constexpr std::int64_t kSpan = 40 * 86'400;
  const std::int64_t now = korva::bench::kBenchSignedAt + kSpan + 3600;
  const char* outcomes[] = {"allow", "ask", "deny"};
  for (int i = 0; i < 10'000; ++i) {
    Json body = Json::object();
    body.set("agent", "claude-code");
    body.set("tool", "Write");
    body.set("action", "write");
    body.set("service", "fs");
    Json outcome = Json::object();
    outcome.set("kind", outcomes[i % 3]);
    body.set("outcome", std::move(outcome));
    body.set("reason", "rule_ask");
    body.set("tier", "low");
    if (!append_log_entry(engine.log, "decision", body, korva::bench::kBenchSignedAt + i * (kSpan / 10'000))) {
      state.SkipWithError("log.db not writable");
      return;
    }
  }
  const std::filesystem::path& home = folder.context().data_dir;
  (void)close_proofs(engine.log, *engine.owner_key, proof_dir(home), now, korva::bench::kBenchSignedAt,
                     agent_coverage_counts(home));
  const Json first = phone_info_cards(engine, phone_broker_parts(engine, nullptr, now), true, now, 0).status;
  const Json* proof = first.find("proof");
  if (proof == nullptr || !proof->find("day")->is_object() || !proof->find("week")->is_object() ||
      !proof->find("month")->is_object()) {
    state.SkipWithError("the proofs were not all closed");
    return;
  }
  for (auto _ : state) {
    PhoneInfoCards cards = phone_info_cards(engine, phone_broker_parts(engine, nullptr, now), true, now, 0);
    benchmark::DoNotOptimize(cards);
  }
}
BENCHMARK(BM_PhoneCardsRefreshLedger10kWithProofs)->Unit(benchmark::kMicrosecond);

// Four holders in force, each with a paired bench link, in the folder's
// context.
bool add_four_paired_holders(HousekeepingFolder& folder, std::vector<std::shared_ptr<BenchPhoneLink>>& links) {
  Engine& engine = *folder.context().engine;
  const std::filesystem::path& home = folder.context().data_dir;
  Settings settings;
  settings.version = 1;
  settings.holders = {{"ana", "Ana", ""}, {"bo", "Bo", ""}, {"cy", "Cy", ""}, {"dan", "Dan", ""}};
  settings.rules = Rules{50000, true, true};
  settings.wait_secs = 7200;
  if (!save_second_key_settings(settings, home, korva::bench::bench_owner_key())) return false;
  Json body = Json::object();
  body.set("step", "settings");
  body.set("version", 1);
  body.set("holders", 4);
  log_second_key_event(engine.log, home, body, korva::bench::kBenchSignedAt);
  load_second_key(engine);
  HolderLinks& holders = folder.context().background.holder_links;
  holders.start_link = [&links](const std::filesystem::path&) {
    links.push_back(std::make_shared<BenchPhoneLink>());
    return std::shared_ptr<PhoneLink>(links.back());
  };
  holders.start_unpair_worker = [](const std::filesystem::path&) {};
  sync_second_key_links(holders, engine, home);
  return links.size() == 4 && engine.second_key.mode.in_force() != nullptr;
}

void BM_HousekeepingPassFourHoldersNothingDue(benchmark::State& state) {
  HousekeepingFolder folder(1);
  std::vector<std::shared_ptr<BenchPhoneLink>> links;
  if (!folder.ready() || !add_four_paired_holders(folder, links)) {
    state.SkipWithError("data folder not ready");
    return;
  }
  // The first pass feeds every holder; with the monotonic clock standing
  // still, later passes find no event and no list or cards due.
  const auto instant = std::chrono::steady_clock::now();
  Housekeeping housekeeping(HousekeepingClocks{[&] { return instant; }});
  housekeeping.run_due_steps(folder.context());
  for (auto _ : state) housekeeping.run_due_steps(folder.context());
  for (const auto& link : links) {
    if (link->lists != 1 || link->infos != 1) state.SkipWithError("a holder was fed more than once");
  }
  folder.context().background.holder_links.links.clear();
}
BENCHMARK(BM_HousekeepingPassFourHoldersNothingDue)->Unit(benchmark::kMicrosecond);

void BM_HolderWaitingLists4Holders100Asks(benchmark::State& state) {
  HousekeepingFolder folder(1);
  std::vector<std::shared_ptr<BenchPhoneLink>> links;
  if (!folder.ready() || !add_four_paired_holders(folder, links)) {
    state.SkipWithError("data folder not ready");
    return;
  }
  Engine& engine = *folder.context().engine;
  const std::int64_t now = korva::bench::kBenchSignedAt;
  for (int i = 0; i < 100; ++i) {
    Ask ask = open_low_ask(i);
    ask.request.params = {Param{"path", ask.request.scope, true, Origin::user()}};
    if (!put_ask(engine.asks, ask)) {
      state.SkipWithError("asks.db not writable");
      return;
    }
    engine.asks.asks.insert_or_assign(ask.id, ask);
    engine.second_key.pending[ask.id] = Pending{ask.id, "publish_or_send", now - 60, now + 7200, std::nullopt};
  }
  HolderLinks& holders = folder.context().background.holder_links;
  // Each pass a second after the last, with the cards just sent: every
  // holder gets the list of all 100 cards, and nothing else happens.
  auto instant = std::chrono::steady_clock::now();
  for (auto _ : state) {
    instant += std::chrono::seconds(kHolderAsksEverySecs);
    for (auto& [id, holder] : holders.links) holder.timers.cards_sent = instant;
    second_key_step(engine, holders, folder.context().data_dir, now, instant, phone_ask_summary);
  }
  for (const auto& link : links) {
    if (link->last_list.size() != 100) state.SkipWithError("not every ask was listed");
  }
  holders.links.clear();
}
BENCHMARK(BM_HolderWaitingLists4Holders100Asks)->Unit(benchmark::kMicrosecond);

}  // namespace
