#include "core/relay/phone_messages.hpp"

#include "testing/relay/paired_link_fixture.hpp"

namespace korva {
namespace {

using namespace korva::testing;
using PhoneMessagesTest = PairedLinkTest;

// Replaces one member and leaves the others as they were, the signature included, so a test can
// send a message whose text no longer matches what the phone built.
std::string set_member(std::string_view text, std::string_view key, Json value) {
  Json message = parse_json(text).value();
  message.set(key, std::move(value));
  return canonical_json(message);
}

TEST_F(PhoneMessagesTest, RoundTripFromAskCardsToEventsInTheirOrder) {
  asks({summary("a1"), summary("a2")});
  EXPECT_EQ(relay_.mailbox(std::string(kMb))->notify_count, 2);
  phone_fetches();
  ASSERT_EQ(phone_.inbox().cards.size(), 2u);
  const PhoneCard card = phone_.card("a1").value();
  EXPECT_EQ(card.hash, std::string(64, '1'));
  EXPECT_EQ(card.tier, "low");

  // All four messages wait for a single pass, so their order is under test too. The hello comes
  // first because a device-signed answer is refused while no device key is stored.
  phone_sends(phone_.hello());
  phone_sends(phone_.answer(card, true));
  phone_sends(R"({"type":"stop"})");
  phone_sends(R"({"type":"approver_stopped"})");
  idle_pass();
  const std::string device = phone_.device_pub_hex().substr(0, 8);
  EXPECT_EQ(events(), (std::vector<std::string>{"answer a1 yes " + device, "stop", "approver_stopped"}));
  phone_fetches();
  // Of the four messages, approver_stopped is the one that is acknowledged; the accepted answer
  // and the stop bring no reply.
  EXPECT_EQ(phone_.inbox().replies, std::vector<std::string>{R"({"type":"stopped_ack"})"});
  EXPECT_EQ(link().clone_status().device, true);
  EXPECT_EQ(paired().device_pub, phone_.device_pub_hex());
  // The key taken from the hello must already be on disk, or a restarted link would come up
  // without it.
  EXPECT_EQ(load_phone_link_state(dir_.path()), runner().state());
}

TEST_F(PhoneMessagesTest, EveryMessageTypeAndItsEventTag) {
  // The passkey is needed before the cases run: resume_all is refused without one, and the later
  // registration with id "other" must find one already kept.
  phone_sends(phone_.passkey_register());
  idle_pass();
  ASSERT_TRUE(link().clone_status().passkey);
  struct Case {
    std::string message;
    // Positions of the alternatives in the PhoneEvent variant. Reordering the alternatives fails
    // here even when the described text stays the same.
    std::vector<std::size_t> tags;
    std::vector<std::string> events;
  };
  // The odd rows pin the lenient reading. A numeric id and an absent wait both become empty text,
  // hence "wait" and two spaces; ids that is not an array stays unset; the number 5 is dropped
  // from ids. The text "true" does not count as all, so that discard yields no event.
  const std::vector<Case> cases = {
      {R"({"type":"wait","id":"a1","wait":"15m"})", {1}, {"wait a1 15m"}},
      {R"({"type":"wait","id":7})", {1}, {"wait  "}},
      {R"({"type":"stop"})", {2}, {"stop"}},
      {R"({"type":"korva_resume"})", {3}, {"korva_resume"}},
      {phone_.resume_all(), {4}, {"resume_all"}},
      {R"({"type":"approver_stopped","extra":1})", {6}, {"approver_stopped"}},
      {R"({"type":"pass_revoke","id":"p-1"})", {7}, {"pass_revoke p-1"}},
      {R"({"type":"digest_keep","id":"d1"})", {8}, {"digest keep id=d1"}},
      {R"({"type":"digest_keep","id":"d1","ids":"d2"})", {8}, {"digest keep id=d1"}},
      {R"({"type":"digest_discard","all":true,"ids":["a",5,"b"]})", {8}, {"digest discard id=- ids=a,b,"}},
      {R"({"type":"digest_discard"})", {}, {}},
      {R"({"type":"digest_discard","all":"true","ids":["a"]})", {}, {}},
      {R"({"type":"passkey_register","id":"other","publicKeySpki":"AAAA"})", {}, {}},
      {R"({"type":"unknown"})", {}, {}},
      {R"({"type":"refused","why":"busy","allowed":3})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    phone_sends(c.message);
    idle_pass();
    std::vector<std::size_t> tags;
    std::vector<std::string> described;
    // Draining until nothing is left makes a surplus event fail its own case instead of spilling
    // into the next one.
    while (std::optional<PhoneEvent> event = link().try_recv_event()) {
      tags.push_back(event->index());
      described.push_back(describe(*event));
    }
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(described, c.events);
  }
  // The second registration kept the first passkey.
  EXPECT_EQ(paired().passkey->id, phone_.credential_id());
  // A refusal for a reason other than the limit must leave the link paired.
  EXPECT_TRUE(is_paired());
}

TEST_F(PhoneMessagesTest, RefusedForTheDeviceLimitDropsTheLink) {
  // The largest unsigned value gives 99 because it is compared with the cap before the cast; cast
  // first, it would become -1 and be raised to 1. The fraction 2.5 is no whole number, so it gives
  // 1 and not 2.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {R"(,"allowed":0)", 1},   {R"(,"allowed":250)", 99}, {"", 1},
      {R"(,"allowed":"7")", 1}, {R"(,"allowed":-5)", 1},    {R"(,"allowed":5)", 5},
      {R"(,"allowed":18446744073709551615)", 99},           {R"(,"allowed":2.5)", 1},
  };
  for (const auto& [allowed, limit] : cases) {
    SCOPED_TRACE(allowed);
    // The refusal ends the link, so the next case needs a paired one again.
    repair();
    phone_sends(R"({"type":"pass_revoke","id":"before"})");
    phone_sends(R"({"type":"refused","why":"limit")" + allowed + "}");
    phone_sends(R"({"type":"stop"})");
    // Requests add up over the cases, so the count is taken just before the pass and must grow by
    // exactly one.
    const std::size_t unpairs = requests_of(RelayRoute::Unpair).size();
    idle_pass();
    EXPECT_EQ(events(), std::vector<std::string>{"pass_revoke before"});
    EXPECT_TRUE(std::holds_alternative<LinkUnpaired>(runner().state()));
    EXPECT_EQ(read_file_text(phone_link_state_path(dir_.path())).value_or(""), "{\n  \"state\": \"none\"\n}");
    // Comparing with a fresh status that has two fields set also proves that the rest went back to
    // their defaults. For allowed 250 both the text and the limit say 99.
    PhoneStatus refused;
    refused.error = "This phone already answers for " + std::to_string(limit) + " devices.";
    refused.refused_limit = limit;
    EXPECT_EQ(link().clone_status(), refused);
    const auto sent = requests_of(RelayRoute::Unpair);
    ASSERT_EQ(sent.size(), unpairs + 1);
    EXPECT_EQ(sent.back().mailbox, kMb);
    EXPECT_TRUE(sent.back().sig_ok);
    EXPECT_TRUE(load_relay_unpair_queue(dir_.path()).empty());
    // The link is done: no more polls, and the envelopes after the refusal
    // were never handled.
    const std::size_t polls = requests_of(RelayRoute::FetchMsg).size();
    idle_pass();
    EXPECT_EQ(requests_of(RelayRoute::FetchMsg).size(), polls);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(PhoneMessagesTest, TheDeviceKeyIsFirstComeFirstKept) {
  phone_sends(phone_.hello());
  idle_pass();
  EXPECT_TRUE(link().clone_status().device);
  phone_sends(R"({"type":"hello","devPub":")" + std::string(64, 'e') + "\"}");
  idle_pass();
  // The flag tells whether the latest hello matched the stored key, not whether a key is stored:
  // it turns false here while the first key stays.
  EXPECT_FALSE(link().clone_status().device);
  EXPECT_EQ(paired().device_pub, phone_.device_pub_hex());
  // The phone's own key still answers.
  phone_sends(phone_.hello());
  idle_pass();
  EXPECT_TRUE(link().clone_status().device);

  // A hello without devPub on a link without a key stores the empty text,
  // and device-signed answers then fail their check.
  repair();
  phone_sends(R"({"type":"hello"})");
  asks({summary("a1")});
  idle_pass();
  EXPECT_EQ(paired().device_pub, "");
  phone_fetches();
  phone_sends(phone_.answer(phone_.card("a1").value(), true));
  idle_pass();
  EXPECT_TRUE(events().empty());
  phone_fetches();
  // The empty text counts as a stored key, so the reason is bad_signature and not no_device.
  EXPECT_EQ(phone_.inbox().replies.back(), R"({"ask":"a1","reason":"bad_signature","type":"answer_refused"})");
}

TEST_F(PhoneMessagesTest, AnswersAreCheckedAgainstTheAsksThatWait) {
  phone_sends(phone_.hello());
  phone_sends(phone_.passkey_register());
  asks({summary("a1"), summary("m1", "money_send")});
  idle_pass();
  phone_fetches();
  const PhoneCard a1 = phone_.card("a1").value();
  const PhoneCard m1 = phone_.card("m1").value();
  const std::string device = phone_.device_pub_hex().substr(0, 8);

  // `yes` as the text "true" is a no, and the signature over the no holds.
  phone_sends(set_member(phone_.answer(a1, false), "yes", Json("true")));
  // A passkey approval of a money ask; a device-signed one needs a passkey.
  phone_sends(phone_.answer(m1, true));
  // The accepted yes above does not remove m1 from the waiting asks, so this answer reaches the
  // passkey check instead of ending as unknown_ask.
  phone_sends(phone_.answer(m1, true, {.proof = AnswerKnobs::Proof::Device}));
  // An ask that no longer waits is unknown, its id echoed.
  phone_sends(phone_.answer(PhoneCard{"gone-1", std::string(64, 'g'), "low"}, true));
  // One second past the 300 allowed.
  phone_sends(phone_.answer(a1, true, {.ts_offset = 301}));
  phone_sends(phone_.answer(a1, true, {.hash = std::string(64, 'f')}));
  idle_pass();
  EXPECT_EQ(events(), (std::vector<std::string>{"answer a1 no " + device, "answer m1 yes " + device}));
  phone_fetches();
  const std::vector<std::string> replies(phone_.inbox().replies.end() - 4, phone_.inbox().replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"ask":"m1","reason":"needs_passkey","type":"answer_refused"})",
                         R"({"ask":"gone-1","reason":"unknown_ask","type":"answer_refused"})",
                         R"({"ask":"a1","reason":"stale","type":"answer_refused"})",
                         R"({"ask":"a1","reason":"action_changed","type":"answer_refused"})",
                     }));
  // The refused answers brought their cards back at once.
  EXPECT_EQ(phone_.inbox().cards.size(), 2u);
  std::size_t a1_cards = 0;
  for (const std::string& text : posted()) a1_cards += text.find(R"("id":"a1")") != std::string::npos ? 1 : 0;
  // Both a1 refusals fall in one pass and merely mark the card as unsent, so a single refresh
  // follows: one first card plus one repeat makes 2.
  EXPECT_EQ(a1_cards, 2u);

  // The same yes again, after a restart of the link, is a replay.
  const std::string yes = phone_.answer(a1, true);
  phone_sends(yes);
  idle_pass();
  EXPECT_EQ(events(), std::vector<std::string>{"answer a1 yes " + device});
  start_link();
  // The ask is given again so that the answer gets as far as the replay check; an ask that is not
  // waiting stops at unknown_ask.
  asks({summary("a1")});
  phone_sends(yes);
  idle_pass();
  EXPECT_TRUE(events().empty());
  phone_fetches();
  EXPECT_EQ(phone_.inbox().replies.back(), R"({"ask":"a1","reason":"replay","type":"answer_refused"})");

  // A resume without a passkey is refused by name.
  phone_sends(phone_.resume_all({.proof = AnswerKnobs::Proof::Device}));
  idle_pass();
  EXPECT_TRUE(events().empty());
  phone_fetches();
  EXPECT_EQ(phone_.inbox().replies.back(), R"({"reason":"needs_passkey","type":"resume_refused"})");
}

TEST(PhoneMessageFieldsTest, LimitDigestAndDeviceTag) {
  EXPECT_EQ(limit_refusal(parse_json(R"({"type":"refused","why":"limit","allowed":40})").value()), 40);
  EXPECT_EQ(limit_refusal(parse_json(R"({"type":"refused","why":"limits"})").value()), std::nullopt);
  EXPECT_EQ(limit_refusal(parse_json(R"({"type":"refusal","why":"limit"})").value()), std::nullopt);
  EXPECT_FALSE(digest_event(parse_json(R"({"type":"digest_keep","id":3,"all":false})").value()));
  const auto all = digest_event(parse_json(R"({"type":"digest_keep","all":true,"ids":[]})").value());
  ASSERT_TRUE(all);
  // An empty array gives a present but empty list, which is not the same as absent ids.
  EXPECT_EQ(all->ids, std::vector<std::string>{});
  EXPECT_EQ(device_tag("0123456789abcdef"), "01234567");
  EXPECT_EQ(device_tag("abc"), "abc");
  // Nine two-byte characters, 18 bytes, are cut to eight characters, 16 bytes; a cut at 8 bytes
  // would keep just four.
  EXPECT_EQ(device_tag("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

}  // namespace
}  // namespace korva
