#pragma once
// In-process tests of the second-key holders: a real engine over a test data
// folder, the holders' links as fake links the test drives, and the small
// helpers those tests share (an ask that waits for a second key, the
// ledger's entries of one kind, the settings a test starts from).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/ask.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_handle.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "korvad/background.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_phone_link.hpp"
#include "testing/temp_dir.hpp"

namespace korva::testing {

inline constexpr std::int64_t kHolderTestNow = 1'767'268'800;  // 2026-01-01 12:00 UTC

// A waiting send whose first key may be in; each id its own action.
inline Ask holder_test_ask(const std::string& id, AskStatus status = AskStatus::Waiting) {
  Ask a;
  a.id = id;
  a.request.agent_id = "claude-code";
  a.request.action = ActionKind::Send;
  a.request.service = "gmail";
  a.request.destination = id + "@example.com";
  a.request.now_unix = kHolderTestNow - 600;
  a.action_hash = action_hash(a.request);
  a.status = status;
  a.created_ts = kHolderTestNow - 600;
  a.surface_at_ts = kHolderTestNow - 600;
  a.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};
  a.recommendation = Recommendation{Suggest::Yes, RecommendationReason::LowRisk};
  a.shown = Shown{"mcp__gmail__send", "send it", "/work"};
  return a;
}

inline Settings holder_test_settings(std::uint64_t version, std::vector<Holder> holders) {
  Settings s;
  s.version = version;
  s.holders = std::move(holders);
  s.rules = Rules{50000, true, true};
  s.wait_secs = 1800;
  return s;
}

class HolderLinksTest : public ::testing::Test {
 public:
  HolderLinksTest() {
    build_data_folder(dir_.path());
    auto opened = engine_open_handle(dir_.path());
    EXPECT_TRUE(opened.has_value());
    if (opened) engine_ = std::move(*opened);
    links_.start_link = [this](const std::filesystem::path& folder) {
      auto link = std::make_shared<FakePhoneLink>();
      started_.emplace_back(folder, link);
      return std::shared_ptr<PhoneLink>(link);
    };
    links_.start_unpair_worker = [this](const std::filesystem::path&) { ++unpair_workers_; };
  }

  Engine& engine() { return *engine_; }
  const std::filesystem::path& home() const { return dir_.path(); }

  // Signs the settings, logs them as the route does and loads them.
  void put_settings(const Settings& settings) {
    ASSERT_TRUE(save_second_key_settings(settings, home(), test_owner_key()).has_value());
    Json body = Json::object();
    body.set("step", "settings");
    body.set("version", settings.version);
    body.set("holders", static_cast<std::uint64_t>(settings.holders.size()));
    log_second_key_event(engine().log, home(), body, kHolderTestNow - 3600);
    load_second_key(engine());
  }

  void add_ask(const Ask& ask) {
    ASSERT_TRUE(put_ask(engine().asks, ask));
    engine().asks.asks.insert_or_assign(ask.id, ask);
  }

  // An open ask whose first key is in, waiting for a holder until `deadline`.
  void add_pending(const std::string& id, std::string rule, std::int64_t deadline,
                   std::optional<std::string> payee = std::nullopt) {
    add_ask(holder_test_ask(id));
    engine().second_key.pending[id] = Pending{id, std::move(rule), kHolderTestNow - 60, deadline, std::move(payee)};
  }

  // The fake link started for a holder id; null when none was.
  FakePhoneLink* link_of(const std::string& holder_id) {
    FakePhoneLink* found = nullptr;
    for (auto& [folder, link] : started_) {
      if (folder.filename() == holder_id) found = link.get();
    }
    return found;
  }

  std::vector<LogEntry> entries_of(std::string_view kind) {
    std::vector<LogEntry> out;
    auto all = read_all_log_entries(engine().log);
    EXPECT_TRUE(all.has_value());
    for (LogEntry& e : all.value_or(std::vector<LogEntry>{})) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  std::size_t ledger_size() {
    auto all = read_all_log_entries(engine().log);
    return all ? all->size() : 0;
  }

  TempDir dir_;
  ScopedTestClock wall_{kHolderTestNow};
  EngineHandle engine_;
  HolderLinks links_;
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<FakePhoneLink>>> started_;
  int unpair_workers_ = 0;
};

}  // namespace korva::testing
