#pragma once
// A link paired with the scripted phone through the test relay, for the
// tests of the mailbox and of the phone's messages: the link's passes are
// run by the test with its own Unix and monotonic clocks and no thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"
#include "core/relay/envelope.hpp"
#include "core/relay/phone_link_thread.hpp"
#include "core/relay/relay_unpair.hpp"
#include "testing/relay/scripted_phone.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/temp_dir.hpp"

namespace korva::testing {

inline constexpr std::int64_t kStart = 1'750'000'000;
inline constexpr std::string_view kMb = "00112233445566778899aabbccddeeff";

inline Key32 filled(std::uint8_t first) {
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

inline Json parsed(std::string_view text) { return parse_json(text).value(); }

// An event as one line, so a whole sequence compares at once.
inline std::string describe(const PhoneEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, phone_event::Answer>) {
          return "answer " + e.ask + (e.yes ? " yes" : " no") + (e.device ? " " + *e.device : "");
        } else if constexpr (std::is_same_v<T, phone_event::Wait>) {
          return "wait " + e.id + " " + e.wait;
        } else if constexpr (std::is_same_v<T, phone_event::Stop>) {
          return "stop";
        } else if constexpr (std::is_same_v<T, phone_event::KorvaResume>) {
          return "korva_resume";
        } else if constexpr (std::is_same_v<T, phone_event::ResumeAll>) {
          return "resume_all";
        } else if constexpr (std::is_same_v<T, phone_event::GoneAtRelay>) {
          return "gone_at_relay";
        } else if constexpr (std::is_same_v<T, phone_event::ApproverStopped>) {
          return "approver_stopped";
        } else if constexpr (std::is_same_v<T, phone_event::PassRevoke>) {
          return "pass_revoke " + e.id;
        } else {
          std::string out = std::string("digest ") + (e.discard ? "discard" : "keep");
          out += " id=" + e.id.value_or("-");
          if (e.ids) {
            out += " ids=";
            for (const std::string& id : *e.ids) out += id + ",";
          }
          return out;
        }
      },
      event);
}

inline std::string revoke(std::string_view id) { return R"({"type":"pass_revoke","id":")" + std::string(id) + "\"}"; }

inline Json ask_card(const std::string& id, const std::string& hash, const std::string& tier) {
  Json card = Json::object();
  card.set("type", "ask");
  card.set("id", id);
  card.set("hash", hash);
  card.set("tier", tier);
  card.set("what", "push to main");
  return card;
}

inline AskSummary summary(const std::string& id, const std::string& tier = "low") {
  const std::string hash = std::string(64, id.back());
  return AskSummary{id, hash, tier, ask_card(id, hash, tier)};
}

inline Json info_card(std::string_view type, int n) {
  Json card = Json::object();
  card.set("type", type);
  card.set("n", n);
  return card;
}

// A link paired with the scripted phone through the test relay, its passes
// run by the test with its own Unix and monotonic clocks. The phone keeps
// the same clock; the relay checks signatures against it.
class PairedLinkTest : public ::testing::Test {
 protected:
  PairedLinkTest() {
    relay_.set_clock(now_);
    phone_.set_clock([this] { return now_; });
    phone_.set_site("localhost", "http://localhost:8790");
    LinkPaired paired;
    paired.relay = relay_.address();
    paired.mb = std::string(kMb);
    paired.d2p = filled(0);
    paired.p2d = filled(100);
    paired.pair = filled(200);
    paired.sig_seed = filled(50);
    paired.rp_id = "localhost";
    paired.origin = "http://localhost:8790";
    paired.last_post = now_;
    first_ = paired;
    phone_.take_keys(relay_.address(), paired.mb, paired.d2p, paired.p2d, paired.pair);
    repair();
  }

  // The link as first paired, in a new process, with its mailbox held anew.
  void repair() {
    save_phone_link_state(dir_.path(), first_);
    relay_.take_up_mailbox(first_.mb, ed25519::public_key_from_seed(first_.sig_seed), phone_.phone_sig_hex());
    start_link();
  }

  PhoneLinkEnv env() {
    PhoneLinkEnv env;
    env.now = [this] { return now_; };
    env.mono = [this] { return mono_; };
    env.random = [this](std::size_t n) {
      Bytes out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(draws_ * 13 + i);
      ++draws_;
      return out;
    };
    env.start_unpair_worker = [](const std::filesystem::path& data_dir) { relay_unpair_worker(data_dir); };
    return env;
  }

  // The thread of a new process: the same folder, fresh memory and status.
  void start_link() {
    parts_ = make_phone_link(dir_.path(), env());
    parts_.runner->start();
  }
  PhoneLink& link() { return *parts_.handle.link; }
  PhoneLinkRunner& runner() { return *parts_.runner; }
  const LinkPaired& paired() { return std::get<LinkPaired>(runner().state()); }
  bool is_paired() { return std::holds_alternative<LinkPaired>(runner().state()); }

  void advance(std::int64_t secs) {
    now_ += secs;
    mono_ += std::chrono::seconds(secs);
    relay_.set_clock(now_);
  }
  void idle_pass() { EXPECT_FALSE(runner().pass()); }
  void asks(std::vector<AskSummary> list) {
    ASSERT_TRUE(link().send_asks(std::move(list)));
    EXPECT_TRUE(runner().pass());
  }
  void info(const Json& status, const Json& activity, const Json& brief) {
    ASSERT_TRUE(link().send_info(PhoneInfoCards{status, activity, brief}));
    EXPECT_TRUE(runner().pass());
  }
  void phone_sends(std::string_view plain, const EnvelopeKnobs& knobs = {}) {
    const auto sent = phone_.send(plain, knobs);
    ASSERT_TRUE(sent) << sent.error();
  }
  void phone_fetches() {
    const auto fetched = phone_.fetch();
    ASSERT_TRUE(fetched) << fetched.error();
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (std::optional<PhoneEvent> event = link().try_recv_event()) out.push_back(describe(*event));
    return out;
  }
  std::vector<RelayRecord> requests_of(RelayRoute route) const {
    std::vector<RelayRecord> out;
    for (auto& record : relay_.requests()) {
      if (record.route == route) out.push_back(record);
    }
    return out;
  }
  // The messages the service posted, opened with the service's keys.
  std::vector<std::string> posted() const {
    std::vector<std::string> out;
    for (const auto& record : requests_of(RelayRoute::SendMsg)) {
      if (!record.sig_ok) continue;
      const Envelope envelope = read_envelope(parsed(record.body)).value();
      out.push_back(open_envelope(filled(0), kMb, envelope).value_or("<does not open>"));
    }
    return out;
  }

  std::int64_t now_ = kStart;
  // The unpair worker signs with the process clock.
  ScopedTestClock clock_{[this] { return now_; }};
  LinkPaired first_;
  MonoTime mono_{std::chrono::hours(1000)};
  int draws_ = 0;
  TempDir dir_;
  TestRelay relay_;
  ScriptedPhone phone_;
  PhoneLinkParts parts_;
};

}  // namespace korva::testing
