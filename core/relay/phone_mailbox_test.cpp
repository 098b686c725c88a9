#include "testing/relay/paired_link_fixture.hpp"

namespace korva {
namespace {

using namespace korva::testing;
using MailboxTest = PairedLinkTest;

TEST_F(MailboxTest, KeepaliveIsTheEnvelopeVectorAndThePhoneOpensItWithItsOwnCode) {
  // Key d2p 0x00..0x1f, nonce 0x00..0x0b from the first draw, seq 1, exp
  // now + 30 = 1700000030.
  now_ = 1'700'000'000 - 86'400;
  relay_.set_clock(1'700'000'000);
  LinkPaired fresh = paired();
  fresh.last_post = now_;
  save_phone_link_state(dir_.path(), fresh);
  start_link();
  advance(86'400);
  idle_pass();
  const auto sent = requests_of(RelayRoute::SendMsg);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"dir":"d2p","seq":1,"exp":1700000030,"nonce":"AAECAwQFBgcICQoL","ct":"PCCiYrWA4CGvKvLuwYgUBPWzpUnqVMQSTXX5CZLyLQVysK5K"})");
  EXPECT_TRUE(sent[0].sig_ok);
  EXPECT_EQ(paired().send_seq, 1);
  EXPECT_EQ(paired().last_post, now_);
  EXPECT_EQ(load_phone_link_state(dir_.path()), runner().state());
  phone_fetches();
  EXPECT_EQ(phone_.inbox().replies, std::vector<std::string>{R"({"type":"keepalive"})"});
  EXPECT_EQ(phone_.inbox().refused, 0);
}

TEST_F(MailboxTest, EnvelopeWindowAndSequenceRules) {
  struct Case {
    const char* name;
    EnvelopeKnobs knobs;
    bool opens;
  };
  // recv_last is 2 from the envelopes sent first. The relay serves every
  // envelope on every fetch, so the link's own rules decide.
  const std::vector<Case> cases = {
      {"seq at recv_last", {.seq = 2}, false},
      {"seq below recv_last", {.seq = 1}, false},
      {"exp now - 15", {.seq = 10, .exp = kStart - 15}, true},
      {"exp now - 16", {.seq = 11, .exp = kStart - 16}, false},
      {"exp now + 240", {.seq = 12, .exp = kStart + 240}, true},
      {"exp now + 241", {.seq = 13, .exp = kStart + 241}, false},
      {"array form", {.seq = 14, .as_array = true}, true},
      {"dir changed in transit", {.seq = 15, .dir = "d2p"}, false},
      {"sealed for another mailbox", {.seq = 16, .mb = "ffeeddccbbaa99887766554433221100"}, false},
  };
  relay_.set_fetch_lie([](const std::vector<Json>& all, std::int64_t) { return Json(all); });
  phone_sends(revoke("first"));
  phone_sends(revoke("second"));
  idle_pass();
  EXPECT_EQ(events(), (std::vector<std::string>{"pass_revoke first", "pass_revoke second"}));
  ASSERT_EQ(paired().recv_last, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.knobs.as_array) {
      // The relay takes only objects from a sender; the array form is what
      // a relay may hand out in their place.
      relay_.add_phone_envelope(std::string(kMb), parsed(phone_.seal(revoke(c.name), c.knobs)));
    } else {
      phone_sends(revoke(c.name), c.knobs);
    }
    idle_pass();
    EXPECT_EQ(events(), c.opens ? std::vector<std::string>{"pass_revoke " + std::string(c.name)}
                                : std::vector<std::string>{});
  }
  EXPECT_EQ(paired().recv_last, 14);
  EXPECT_EQ(load_phone_link_state(dir_.path()), runner().state());

  // The same seq twice in one reply opens once.
  phone_sends(revoke("once"), {.seq = 20});
  phone_sends(revoke("twice"), {.seq = 20});
  idle_pass();
  EXPECT_EQ(events(), std::vector<std::string>{"pass_revoke once"});
}

TEST_F(MailboxTest, PlaintextsThatAreNotMessagesAreConsumedAndDropped) {
  const std::vector<std::string> texts = {
      "not json",
      R"({"type":"stop","type":"korva_resume"})",
      R"({"type":"wait","id":"a","wait":"2m"} x)",
      std::string(200, '[') + std::string(200, ']'),
      R"(["stop"])",
      R"({"kind":"stop"})",
      R"({"type":5})",
      R"({"type":"launch"})",
  };
  for (const std::string& text : texts) phone_sends(text);
  phone_sends(R"({"type":"stop"})");
  idle_pass();
  EXPECT_EQ(events(), std::vector<std::string>{"stop"});
  EXPECT_EQ(paired().recv_last, static_cast<std::int64_t>(texts.size()) + 1);
  EXPECT_TRUE(posted().empty());
}

TEST_F(MailboxTest, ARelayThatLiesChangesNothing) {
  phone_sends(revoke("one"));
  phone_sends(revoke("two"));
  phone_sends(revoke("three"));

  // A changed ciphertext does not open; nothing moves.
  relay_.set_fetch_lie([](const std::vector<Json>& all, std::int64_t) {
    Json list = Json::array();
    for (Json envelope : all) {
      std::string& ct = envelope.find("ct")->as_string();
      ct[3] = ct[3] == 'A' ? 'B' : 'A';
      list.push_back(envelope);
    }
    return list;
  });
  idle_pass();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(paired().recv_last, 0);

  // Served backwards, the batch is still handled in the phone's order.
  relay_.set_fetch_lie([](const std::vector<Json>& all, std::int64_t) {
    Json list = Json::array();
    for (auto it = all.rbegin(); it != all.rend(); ++it) list.push_back(*it);
    return list;
  });
  idle_pass();
  EXPECT_EQ(events(), (std::vector<std::string>{"pass_revoke one", "pass_revoke two", "pass_revoke three"}));
  EXPECT_EQ(paired().recv_last, 3);

  // After a restart every old envelope served again is passed over:
  // recv_last came back from relay.json.
  relay_.set_fetch_lie([](const std::vector<Json>& all, std::int64_t) { return Json(all); });
  start_link();
  EXPECT_EQ(paired().recv_last, 3);
  idle_pass();
  EXPECT_TRUE(events().empty());

  // Elements that are not envelopes are passed over, the good one opens.
  phone_sends(revoke("four"));
  relay_.set_fetch_lie([](const std::vector<Json>& all, std::int64_t) {
    Json list = Json::array();
    list.push_back(5);
    list.push_back("envelope");
    list.push_back(Json::object());
    list.push_back(parsed(R"(["p2d",9])"));
    list.push_back(all.back());
    return list;
  });
  idle_pass();
  EXPECT_EQ(events(), std::vector<std::string>{"pass_revoke four"});
  relay_.set_fetch_lie({});

  // A reply beyond the read cap is a failed poll: nothing changes, and the
  // next pass fetches what waits.
  phone_sends(revoke("five"));
  RelayReplyOverride huge;
  huge.body = R"({"envelopes":[)" + std::string(16 * 1024 * 1024, ' ') + "]}";
  relay_.set_next_reply(RelayRoute::FetchMsg, huge);
  const LinkPaired before = paired();
  idle_pass();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(paired(), before);
  idle_pass();
  EXPECT_EQ(events(), std::vector<std::string>{"pass_revoke five"});

  // Replies of other shapes end the poll the same way.
  for (const std::string body : {"[]", R"({"envelopes":{}})", "nonsense", R"({"envelopes":null})"}) {
    relay_.set_next_reply(RelayRoute::FetchMsg, RelayReplyOverride{.body = body});
    idle_pass();
  }
  relay_.set_next_reply(RelayRoute::FetchMsg, RelayReplyOverride{.status = 500});
  idle_pass();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(paired().recv_last, 5);
  EXPECT_TRUE(is_paired());
}

TEST_F(MailboxTest, MailboxLossResetsTheLinkAfter600Seconds) {
  relay_.forget_mailbox(std::string(kMb));
  idle_pass();
  EXPECT_EQ(paired().gone_since, now_);
  EXPECT_EQ(std::get<LinkPaired>(load_phone_link_state(dir_.path())).gone_since, now_);
  advance(599);
  idle_pass();
  EXPECT_TRUE(is_paired());
  EXPECT_EQ(paired().gone_since, kStart);
  advance(1);
  idle_pass();
  EXPECT_TRUE(std::holds_alternative<LinkUnpaired>(runner().state()));
  EXPECT_EQ(read_file_text(phone_link_state_path(dir_.path())).value_or(""), R"({"state":"none","gone_at_relay":true})");
  EXPECT_EQ(events(), std::vector<std::string>{"gone_at_relay"});
  PhoneStatus gone;
  gone.gone_at_relay = true;
  EXPECT_EQ(link().clone_status(), gone);
  EXPECT_TRUE(requests_of(RelayRoute::Unpair).empty());
  EXPECT_TRUE(load_relay_unpair_queue(dir_.path()).empty());
  // A link that is not paired polls no more.
  const std::size_t polls = requests_of(RelayRoute::FetchMsg).size();
  idle_pass();
  EXPECT_EQ(requests_of(RelayRoute::FetchMsg).size(), polls);
}

TEST_F(MailboxTest, ARelayAnswerBetweenTwoMailboxLossesStartsTheCountAnew) {
  const RelayReplyOverride lost{.status = 404, .body = R"({"error":"no_mailbox"})"};
  relay_.set_next_reply(RelayRoute::FetchMsg, lost);
  idle_pass();
  EXPECT_EQ(paired().gone_since, kStart);
  advance(300);
  idle_pass();
  EXPECT_EQ(paired().gone_since, std::nullopt);
  relay_.set_next_reply(RelayRoute::FetchMsg, lost);
  idle_pass();
  EXPECT_EQ(paired().gone_since, kStart + 300);
  advance(300);
  relay_.set_next_reply(RelayRoute::FetchMsg, lost);
  idle_pass();
  EXPECT_TRUE(is_paired());
  // Other failures leave the count as it is.
  relay_.set_next_reply(RelayRoute::FetchMsg, RelayReplyOverride{.status = 404, .body = R"({"error":"other"})"});
  idle_pass();
  EXPECT_EQ(paired().gone_since, kStart + 300);
  advance(300);
  relay_.set_next_reply(RelayRoute::FetchMsg, lost);
  idle_pass();
  EXPECT_FALSE(is_paired());
  EXPECT_EQ(events(), std::vector<std::string>{"gone_at_relay"});
}

TEST_F(MailboxTest, AskCardsGoOutOnceTheyCanThenNotifyAndComeBackEvery90Seconds) {
  relay_.set_next_reply(RelayRoute::SendMsg, RelayReplyOverride{.status = 500});
  asks({summary("a1")});
  EXPECT_TRUE(runner().shown_asks().empty());
  EXPECT_TRUE(requests_of(RelayRoute::Notify).empty());
  EXPECT_EQ(paired().send_seq, 1);

  asks({summary("a1")});
  std::vector<RelayRoute> order;
  for (const auto& record : relay_.requests()) {
    if (record.route == RelayRoute::SendMsg || record.route == RelayRoute::Notify) order.push_back(record.route);
  }
  EXPECT_EQ(order, (std::vector<RelayRoute>{RelayRoute::SendMsg, RelayRoute::SendMsg, RelayRoute::Notify}));
  EXPECT_TRUE(requests_of(RelayRoute::Notify).back().sig_ok);
  EXPECT_EQ(requests_of(RelayRoute::Notify).back().body, "");
  EXPECT_EQ(relay_.mailbox(std::string(kMb))->notify_count, 1);
  phone_fetches();
  ASSERT_TRUE(phone_.card("a1"));
  EXPECT_EQ(phone_.card("a1")->hash, std::string(64, '1'));
  EXPECT_EQ(paired().send_seq, 2);
  EXPECT_EQ(load_phone_link_state(dir_.path()), runner().state());

  // The same list sends nothing more; the card comes back after 90 s.
  asks({summary("a1")});
  advance(89);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 2);
  advance(1);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 3);
  phone_fetches();
  EXPECT_EQ(phone_.inbox().seqs, (std::vector<std::int64_t>{2, 3}));

  // An ask missing from the next list is done.
  asks({summary("a2")});
  phone_fetches();
  EXPECT_EQ(phone_.inbox().done, std::vector<std::string>{"a1"});
  EXPECT_TRUE(phone_.card("a2"));
  EXPECT_FALSE(phone_.card("a1"));
  EXPECT_EQ(runner().shown_asks().size(), 1u);
  EXPECT_TRUE(runner().shown_asks().contains("a2"));
  EXPECT_EQ(runner().current_asks().size(), 1u);
}

TEST_F(MailboxTest, InfoCardsRefreshOnTheirClockAndWithinTheirBudget) {
  info(info_card("status", 1), info_card("activity", 1), info_card("brief", 1));
  EXPECT_EQ(paired().send_seq, 3);
  EXPECT_EQ(runner().fast_refreshes(), kFastRefreshes - 1);
  // Unchanged, right after a due refresh: nothing.
  info(info_card("status", 1), info_card("activity", 1), info_card("brief", 1));
  EXPECT_EQ(paired().send_seq, 3);
  // A changed card goes at once; the others wait for their refresh.
  info(info_card("status", 1), info_card("activity", 2), info_card("brief", 1));
  EXPECT_EQ(paired().send_seq, 4);
  // 6 s later, with fast refreshes left, all three go.
  advance(6);
  info(info_card("status", 1), info_card("activity", 2), info_card("brief", 1));
  EXPECT_EQ(paired().send_seq, 7);
  phone_fetches();
  EXPECT_EQ(phone_.inbox().info[1], canonical_json(info_card("activity", 2)));
  EXPECT_EQ(phone_.inbox().info[2], canonical_json(info_card("brief", 1)));
  EXPECT_EQ(load_phone_link_state(dir_.path()), runner().state());

  // Once the fast refreshes are spent, the refresh comes every 60 s.
  for (int i = 0; i < 6; ++i) {
    advance(31);
    info(info_card("status", 1), info_card("activity", 2), info_card("brief", 1));
  }
  EXPECT_EQ(runner().fast_refreshes(), 0);
  const std::int64_t spent = paired().send_seq;
  advance(59);
  info(info_card("status", 1), info_card("activity", 2), info_card("brief", 1));
  EXPECT_EQ(paired().send_seq, spent);
  advance(1);
  info(info_card("status", 1), info_card("activity", 2), info_card("brief", 1));
  EXPECT_EQ(paired().send_seq, spent + 3);

  // 24 in flight: a changed card waits until one expires.
  advance(60);
  for (int n = 10; paired().info_exp.size() < kInfoBudget && n < 30; ++n) {
    info(info_card("status", n), info_card("activity", n), info_card("brief", n));
  }
  const std::int64_t full = paired().send_seq;
  info(info_card("status", 99), info_card("activity", 99), info_card("brief", 99));
  EXPECT_EQ(paired().send_seq, full);
  EXPECT_NE(runner().info_slots()[0], info_card("status", 99));
  advance(30);
  info(info_card("status", 99), info_card("activity", 99), info_card("brief", 99));
  EXPECT_EQ(paired().send_seq, full + 3);
  EXPECT_EQ(runner().info_slots()[0], info_card("status", 99));
  EXPECT_EQ(paired().info_exp, (std::vector<std::int64_t>{now_ + 30, now_ + 30, now_ + 30}));

  // A failed send keeps the old card in its slot and no budget.
  relay_.set_next_reply(RelayRoute::SendMsg, RelayReplyOverride{.status = 500});
  info(info_card("status", 100), info_card("activity", 99), info_card("brief", 99));
  EXPECT_EQ(runner().info_slots()[0], info_card("status", 99));
  EXPECT_EQ(paired().info_exp.size(), 3u);
}

TEST_F(MailboxTest, KeepaliveAfterADayThenHourlyWhileSendsFail) {
  advance(86'399);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 0);
  relay_.go_down();
  advance(1);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 1);
  advance(1);
  idle_pass();
  advance(3'598);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 1);
  advance(1);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 2);
  relay_.come_back();
  advance(3'600);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 3);
  EXPECT_EQ(paired().last_post, now_);
  phone_fetches();
  EXPECT_EQ(phone_.inbox().replies, std::vector<std::string>{R"({"type":"keepalive"})"});
  // Anything that reached the relay counts: no keepalive for a day after.
  advance(3'600);
  idle_pass();
  EXPECT_EQ(paired().send_seq, 3);
}

}  // namespace
}  // namespace korva
