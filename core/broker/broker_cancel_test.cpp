/*
 * Checks the undo-handle functions on their own, then drives BrokerCancelProvider against a fake
 * upstream and looks at the requests it recorded. Replies are queued before the calls that use
 * them and are taken in order, one per request, so a test's replies must line up with the requests
 * its calls make. Calls that should send nothing are checked by the request count staying the
 * same. Providers made from one fixture share one broker state, so keys and recorded outcomes
 * carry over between them.
 */
#include "core/broker/broker_cancel.hpp"

#include <gtest/gtest.h>

#include "core/broker/transport/upstream.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/broker_state_fixture.hpp"
#include "testing/fake_upstream.hpp"

namespace korva {
namespace {

using testing::BrokerStateFixture;
using testing::FakeUpstream;
using testing::RecordedRequest;
using testing::ScriptedReply;

ScriptedReply reply_of(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// A handle joins a short kind name with the id from the reply and, for the drive and meta kinds, a
// segment of the call's path. "/v19.0/act_1/ads/" with the id 12345 gives
// "meta-pause:v19.0:12345": the number becomes text and the trailing slash does no harm. In the
// first case the query "?x=1" stays out of the file id.
TEST(UndoHandleTest, HandlesFromCalls) {
  // The parse result is used unchecked, so each reply text in the table must parse, including the
  // one that holds "id" twice; that case expects no handle from undo_handle_for.
  const auto reply = [](std::string_view text) { return *parse_json(text); };
  struct Case {
    std::string_view kind, path, reply;
    std::optional<std::string> handle;
  };
  const Case cases[] = {
      {"drive-permission", "/drive/v3/files/f_1/permissions?x=1", R"({"id":"p1"})", "drive-permission:f_1:p1"},
      {"stripe-payment-intent", "/v1/payment_intents", R"({"id":"pi_1"})", "stripe-pi:pi_1"},
      {"stripe-subscription", "/v1/subscriptions", R"({"id":"sub_1"})", "stripe-sub:sub_1"},
      {"stripe-checkout", "/v1/checkout/sessions", R"({"id":"cs_1"})", "stripe-cs:cs_1"},
      {"meta-pause", "/v19.0/act_1/ads/", R"({"id":12345})", "meta-pause:v19.0:12345"},
      // No id, no segment, a meta version without "v", values that could
      // move the cancel request elsewhere, an undo kind without a handle.
      {"stripe-payment-intent", "/v1/payment_intents", R"({"object":"x"})", std::nullopt},
      {"stripe-payment-intent", "/v1/payment_intents", R"({"id":"pi_1","id":"pi_2"})", std::nullopt},
      {"drive-permission", "/drive/v3/files", R"({"id":"p1"})", std::nullopt},
      {"meta-pause", "/act_1/ads", R"({"id":"1"})", std::nullopt},
      {"stripe-payment-intent", "/v1/payment_intents", R"({"id":"../v1/refunds"})", std::nullopt},
      {"stripe-subscription", "/v1/subscriptions", R"({"id":"sub_1?expand=x"})", std::nullopt},
      {"stripe-checkout", "/v1/checkout/sessions", R"({"id":""})", std::nullopt},
      {"stripe-checkout", "/v1/checkout/sessions", R"({"id":true})", std::nullopt},
      {"drive-permission", "/drive/v3/files/a%2Fb/permissions", R"({"id":"p1"})", std::nullopt},
      {"gmail-send", "/gmail/v1/users/me/messages/send", R"({"id":"m1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(undo_handle_for(c.kind, c.path, reply(c.reply)), c.handle) << c.kind << " " << c.reply;
  }
  // An id of 81 letters gets no handle, although the reply is well-formed JSON with a single
  // string id.
  EXPECT_FALSE(undo_handle_for("stripe-checkout", "/", reply(R"({"id":")" + std::string(81, 'a') + "\"}")));
}

// Both requests are worked out from the handle text alone. For a drive permission the cancel and
// the status use the same path and differ in the method; for a meta pause the status path adds
// "?fields=status", the member that effect_status compares.
TEST(UndoHandleTest, CancelAndStatusRequests) {
  struct Case {
    std::string_view handle;
    std::optional<CancelRequest> cancel;
    std::optional<std::string> status;
  };
  // The later rows have a part too many, a part missing, an empty value, characters that would
  // change the path or query, or a version without its "v". "kraken-order:OABC" gives nothing here
  // because exchange orders are cancelled through their profile and not through these functions.
  const Case cases[] = {
      {"drive-permission:f1:p1", CancelRequest{"DELETE", "/drive/v3/files/f1/permissions/p1"},
       "/drive/v3/files/f1/permissions/p1"},
      {"meta-pause:v19.0:123", CancelRequest{"POST", "/v19.0/123"}, "/v19.0/123?fields=status"},
      {"stripe-pi:pi_1", CancelRequest{"POST", "/v1/payment_intents/pi_1/cancel"}, "/v1/payment_intents/pi_1"},
      {"stripe-sub:sub_1", CancelRequest{"DELETE", "/v1/subscriptions/sub_1"}, "/v1/subscriptions/sub_1"},
      {"stripe-cs:cs_1", CancelRequest{"POST", "/v1/checkout/sessions/cs_1/expire"}, "/v1/checkout/sessions/cs_1"},
      {"stripe-pi:pi_1:x", std::nullopt, std::nullopt},
      {"drive-permission:f1", std::nullopt, std::nullopt},
      {"stripe-pi:", std::nullopt, std::nullopt},
      {"stripe-pi:../../v1/refunds", std::nullopt, std::nullopt},
      {"meta-pause:19.0:123", std::nullopt, std::nullopt},
      {"stripe-sub:sub_1?x=1", std::nullopt, std::nullopt},
      {"kraken-order:OABC", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cancel_request_for_handle(c.handle), c.cancel) << c.handle;
    EXPECT_EQ(status_path_for_handle(c.handle), c.status) << c.handle;
  }
}

// One fake per service; the real key of each in the vault.
struct CancelFixture : BrokerStateFixture {
  // All six services point at this one server, so the queued replies and the recorded requests are
  // shared by every provider a test makes.
  FakeUpstream upstream;
  const std::string kraken_secret = base64_encode(as_bytes("kraken-secret"));

  CancelFixture() {
    for (const char* service : {"gmail", "drive", "meta", "stripe", "kraken", "okx"}) {
      plain_upstream(service, upstream.port());
    }
    // drive and okx are given no key here, and the tests below rely on that to get "no key". A
    // test that needs one of them must put the key in itself.
    put_key("stripe-main", "sk_real");
    put_key("meta-main", "meta_real");
    // The kraken entry holds two parts, the key name and the base64 secret, joined by a colon.
    // ExchangeOrderCancels expects the first part alone in the api-key header.
    put_key("kraken-main", "KKEY:" + kraken_secret);
    put_key("gmail-main", "gmail_real");
  }
  BrokerCancelProvider provider(std::string service) { return BrokerCancelProvider(std::move(service), state); }
};

// Follows three kinds of payment handle through cancel and status, then compares every recorded
// request with the one expected at its place.
TEST(BrokerCancelTest, StripeCancelsAndStatuses) {
  CancelFixture f;
  BrokerCancelProvider stripe = f.provider("stripe");
  EXPECT_EQ(stripe.vault_name(), "stripe-main");
  // Already gone: the cancel succeeds and the status is undone.
  f.upstream.push_reply(reply_of(404, R"({"error":{"code":"resource_missing"}})"));
  f.upstream.push_reply(reply_of(404, "{}"));
  // The cancel takes the first queued 404 and the status question the second; neither outcome is
  // stored for a service handle.
  EXPECT_TRUE(stripe.cancel_effect("stripe-pi:pi_1"));
  EXPECT_EQ(stripe.effect_status("stripe-pi:pi_1"), CancelStatus::Undone);
  // A subscription: "canceled" is undone, anything else still in force.
  f.upstream.push_reply(reply_of(200, R"({"id":"sub_1","status":"canceled"})"));
  f.upstream.push_reply(reply_of(200, R"({"status":"canceled"})"));
  f.upstream.push_reply(reply_of(200, R"({"status":"active"})"));
  f.upstream.push_reply(reply_of(200, "not json"));
  f.upstream.push_reply(reply_of(500, "{}"));
  // The cancel takes the first of the five replies and the four status questions take the rest in
  // order: "canceled" is Undone, "active" is InForce, a 200 that is not JSON is InForce, and a 500
  // is CannotTell.
  EXPECT_TRUE(stripe.cancel_effect("stripe-sub:sub_1"));
  EXPECT_EQ(stripe.effect_status("stripe-sub:sub_1"), CancelStatus::Undone);
  EXPECT_EQ(stripe.effect_status("stripe-sub:sub_1"), CancelStatus::InForce);
  EXPECT_EQ(stripe.effect_status("stripe-sub:sub_1"), CancelStatus::InForce);
  EXPECT_EQ(stripe.effect_status("stripe-sub:sub_1"), CancelStatus::CannotTell);
  // Any other refusal.
  f.upstream.push_reply(reply_of(402, "{}"));
  // 402 is neither 2xx nor 404, so the cancel fails, and the error gives the status without the
  // body.
  EXPECT_EQ(stripe.cancel_effect("stripe-cs:cs_1").error(), "provider said 402");

  const auto requests = f.upstream.requests();
  // Two requests for the payment intent, five for the subscription and one for the checkout make
  // eight. This is an ASSERT because the loop below uses the request count to index the eight
  // expected pairs.
  ASSERT_EQ(requests.size(), 8u);
  const std::pair<std::string, std::string> expected[] = {
      {"POST", "/v1/payment_intents/pi_1/cancel"}, {"GET", "/v1/payment_intents/pi_1"},
      {"DELETE", "/v1/subscriptions/sub_1"},       {"GET", "/v1/subscriptions/sub_1"},
      {"GET", "/v1/subscriptions/sub_1"},          {"GET", "/v1/subscriptions/sub_1"},
      {"GET", "/v1/subscriptions/sub_1"},          {"POST", "/v1/checkout/sessions/cs_1/expire"}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].first);
    EXPECT_EQ(requests[i].target, expected[i].second);
    EXPECT_EQ(requests[i].header("authorization"), "Bearer sk_real");
    // The payment service takes form bodies: a POST says so even when it
    // carries no field; a GET or DELETE carries no body and no type.
    const bool post = expected[i].first == "POST";
    EXPECT_EQ(requests[i].header("content-type"),
              post ? std::optional<std::string>("application/x-www-form-urlencoded") : std::nullopt)
        << expected[i].second;
    EXPECT_EQ(requests[i].header("content-length"), post ? std::optional<std::string>("0") : std::nullopt)
        << expected[i].second;
    EXPECT_EQ(requests[i].body, "");
  }
}

// Covers a service that takes its key in the query, and one whose status reply has no text that
// means undone.
TEST(BrokerCancelTest, MetaPauseAndDrivePermission) {
  CancelFixture f;
  BrokerCancelProvider meta = f.provider("meta");
  f.upstream.push_reply(reply_of(200, R"({"success":true})"));
  f.upstream.push_reply(reply_of(200, R"({"status":"PAUSED","id":"123"})"));
  EXPECT_TRUE(meta.cancel_effect("meta-pause:v19.0:123"));
  EXPECT_EQ(meta.effect_status("meta-pause:v19.0:123"), CancelStatus::Undone);
  const auto requests = f.upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The key is added after "?" when the path has no query of its own, and after "&" when it has
  // one, as in the status request below.
  EXPECT_EQ(requests[0].target, "/v19.0/123?access_token=meta_real");
  EXPECT_EQ(requests[0].body, "status=PAUSED");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[1].target, "/v19.0/123?fields=status&access_token=meta_real");

  // Drive: no key in the vault yet.
  BrokerCancelProvider drive = f.provider("drive");
  EXPECT_EQ(drive.cancel_effect("drive-permission:f1:p1").error(), "no key");
  EXPECT_EQ(drive.effect_status("drive-permission:f1:p1"), CancelStatus::CannotTell);
  // Still the two meta requests: without a key both drive calls stop before anything is sent.
  EXPECT_EQ(f.upstream.requests().size(), 2u);
  // The provider made above looks its key up on each call, so it finds this one without being
  // built again.
  f.put_key("drive-main", "drive_real");
  f.upstream.push_reply(reply_of(204, ""));
  f.upstream.push_reply(reply_of(200, R"({"id":"p1"})"));
  f.upstream.push_reply(reply_of(404, "{}"));
  EXPECT_TRUE(drive.cancel_effect("drive-permission:f1:p1"));
  // The cancel has just succeeded with 204, yet the status is InForce, because no outcome is kept
  // for a service handle and the permission still answered 200. The 404 that follows makes it
  // Undone.
  EXPECT_EQ(drive.effect_status("drive-permission:f1:p1"), CancelStatus::InForce);
  EXPECT_EQ(drive.effect_status("drive-permission:f1:p1"), CancelStatus::Undone);
  // Index 2 is the first drive request, after the two meta ones.
  EXPECT_EQ(f.upstream.requests()[2].method, "DELETE");
  EXPECT_EQ(f.upstream.requests()[2].target, "/drive/v3/files/f1/permissions/p1");
  EXPECT_EQ(f.upstream.requests()[2].header("authorization"), "Bearer drive_real");
}

// Each handle here must be turned away before the key is looked up or a request is built, both for
// the cancel and for the status.
TEST(BrokerCancelTest, HandlesWithNoWayToCancel) {
  CancelFixture f;
  BrokerCancelProvider gmail = f.provider("gmail");
  BrokerCancelProvider stripe = f.provider("stripe");
  BrokerCancelProvider kraken = f.provider("kraken");
  // The rows cover an unknown kind, another service's handle, a wrong number of values, and values
  // that are empty or hold path characters. "okx-order:BTC-USDT:1" and "nosuch-order:1" both stop
  // at the comparison with the provider's own service name, before any profile is looked up.
  const std::pair<BrokerCancelProvider*, std::string_view> cases[] = {
      {&gmail, "gmail-draft:d1"},
      {&gmail, "stripe-pi:pi_1"},
      {&gmail, "meta-pause:v19.0:1"},
      {&stripe, "drive-permission:f1:p1"},
      {&stripe, "stripe-pi:pi_1:extra"},
      {&stripe, "stripe-pi:../../v1/refunds"},
      {&stripe, "kraken-order:OABC"},
      {&stripe, "nonsense"},
      {&kraken, "kraken-order:OABC:EXTRA"},
      {&kraken, "kraken-order:"},
      {&kraken, "kraken-order:O/../x"},
      {&kraken, "okx-order:BTC-USDT:1"},
      {&kraken, "nosuch-order:1"},
  };
  for (const auto& [provider, handle] : cases) {
    EXPECT_EQ(provider->cancel_effect(handle).error(), "no way to cancel this") << provider->service() << " " << handle;
    EXPECT_EQ(provider->effect_status(handle), CancelStatus::CannotTell) << handle;
  }
  // All three providers have a key in the vault, so a handle that slipped through the checks would
  // show up here as a request.
  EXPECT_TRUE(f.upstream.requests().empty());
}

// Walks one order through a refused cancel and an accepted one, then a second order through a
// failed one, and checks after each that the status comes from the record.
TEST(BrokerCancelTest, ExchangeOrderCancels) {
  CancelFixture f;
  BrokerCancelProvider kraken = f.provider("kraken");
  // The exchange answers 200 but the reply fails an `ok` test.
  const std::string refused = R"({"error":["EOrder:Unknown order"],"result":{}})";
  f.upstream.push_reply(reply_of(200, refused));
  // Taken before the cancel, so the nonce, which is checked further down, must not be smaller than
  // this time.
  const std::uint64_t before = unix_millis();
  EXPECT_EQ(kraken.cancel_effect("kraken-order:OABC-123").error(), "exchange said 200: " + refused);
  // No second reply is queued: this status and the confirmation after it are read from the
  // recorded outcome, and the request count below stays at one.
  EXPECT_EQ(kraken.effect_status("kraken-order:OABC-123"), CancelStatus::InForce);
  EXPECT_EQ(kraken.confirm_cancelled("kraken-order:OABC-123"), CancelConfirmation::No);
  ASSERT_EQ(f.upstream.requests().size(), 1u);
  const RecordedRequest sent = f.upstream.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/0/private/CancelOrder");
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.header("api-key"), "KKEY");
  ASSERT_TRUE(sent.body.starts_with("nonce=")) << sent.body;
  // "nonce=" is 6 characters long, so the digits start at index 6 and run up to the "&". In
  // "nonce=1700&txid=X" the "&" is at index 10, which leaves 10 - 6 = 4 digits.
  const std::string nonce = sent.body.substr(6, sent.body.find('&') - 6);
  EXPECT_GE(std::stoull(nonce), before);
  // With the nonce put back in, the whole body is compared, so an added or missing field fails the
  // test.
  EXPECT_EQ(sent.body, "nonce=" + nonce + "&txid=OABC-123");
  EXPECT_EQ(sent.body.find(f.kraken_secret), std::string::npos);

  // Accepted: recorded undone, and a later cancel replaces the record.
  f.upstream.push_reply(reply_of(200, R"({"error":[],"result":{"count":1}})"));
  EXPECT_TRUE(kraken.cancel_effect("kraken-order:OABC-123"));
  EXPECT_EQ(kraken.effect_status("kraken-order:OABC-123"), CancelStatus::Undone);
  EXPECT_EQ(kraken.confirm_cancelled("kraken-order:OABC-123"), CancelConfirmation::Yes);
  // A status outside 2xx is refused whatever the body.
  f.upstream.push_reply(reply_of(500, R"({"error":[],"result":{"count":1}})"));
  EXPECT_EQ(kraken.cancel_effect("kraken-order:OXYZ").error(), R"(exchange said 500: {"error":[],"result":{"count":1}})");
  // Two cancels of the first order and one of the second; the status questions in between added
  // none.
  EXPECT_EQ(f.upstream.requests().size(), 3u);
  // The results stay between stops: revoking stand-ins leaves them.
  kraken.prepare();
  EXPECT_EQ(kraken.effect_status("kraken-order:OABC-123"), CancelStatus::Undone);
  EXPECT_EQ(kraken.effect_status("kraken-order:OXYZ"), CancelStatus::InForce);
  EXPECT_EQ(f.upstream.requests().size(), 3u);

  // No key for okx.
  BrokerCancelProvider okx = f.provider("okx");
  // The handle has the two values this profile asks for and passes every check, so the cancel gets
  // as far as the key lookup. Nothing is recorded on that path, which is why the confirmation is
  // Unknown.
  EXPECT_EQ(okx.cancel_effect("okx-order:BTC-USDT:123").error(), "no key");
  EXPECT_EQ(okx.confirm_cancelled("okx-order:BTC-USDT:123"), CancelConfirmation::Unknown);
}

TEST(BrokerCancelTest, TransportFailureIsTheTransportsText) {
  CancelFixture f;
  // Replaces the address the fixture gave this service with one the transport refuses to use, so
  // the failure comes from send_upstream and not from a reply.
  f.state->upstreams["stripe"] = "http://10.0.0.1:1";
  BrokerCancelProvider stripe = f.provider("stripe");
  const auto got = stripe.cancel_effect("stripe-pi:pi_1");
  // Must hold before error() is read, because an expected that holds a value has no error to give.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("plain http to 10.0.0.1 is refused")) << got.error();
  // The failed cancel left no record, so the status question makes its own attempt, which also
  // ends without a reply.
  EXPECT_EQ(stripe.effect_status("stripe-pi:pi_1"), CancelStatus::CannotTell);
}

TEST(BrokerCancelTest, RevokeStandinsEmptiesBothMaps) {
  CancelFixture f;
  const std::string standin = new_standin(f.state->standins, "stripe", "stripe-main");
  {
    // The lock is released at the end of the block; prepare locks the same mutex on this thread,
    // so it must not still be held by then.
    std::lock_guard lock(f.state->links.mutex);
    f.state->links.by_standin[standin] = ConnectionLink{"mcp:connect-a", "c1"};
  }
  {
    std::lock_guard lock(f.state->cancel_results.mutex);
    f.state->cancel_results.by_handle["kraken-order:O1"] = CancelStatus::Undone;
  }
  // Held as the base interface, so the call below reaches the revocation through the virtual
  // prepare, as it does for a caller that knows only CancelProvider.
  const std::shared_ptr<CancelProvider> provider = std::make_shared<BrokerCancelProvider>("gmail", f.state);
  provider->prepare();
  EXPECT_TRUE(f.state->standins.entries.empty());
  EXPECT_TRUE(f.state->links.by_standin.empty());
  // The vault and the recorded results stay.
  EXPECT_EQ(vault_secret(*f.state, "stripe-main"), "sk_real");
  EXPECT_EQ(f.state->cancel_results.by_handle.size(), 1u);
  // Revoking changes the shared state alone and sends nothing to any service.
  EXPECT_TRUE(f.upstream.requests().empty());
}

}  // namespace
}  // namespace korva
