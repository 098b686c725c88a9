// The broker's request pipeline in-process: a fake hook server stands for
// the service's hook routes and fake upstreams for the services, so every
// step can be seen in what the two received and in the reply's bytes.

#include "core/broker/broker_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/broker/services/owned_set.hpp"
#include "core/broker/services/standin.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/broker_state_fixture.hpp"
#include "testing/fake_upstream.hpp"

namespace korva {
namespace {

using korva::testing::FakeUpstream;
using korva::testing::RecordedRequest;
using korva::testing::ScriptedReply;

// Collects the reply in memory in place of a socket. The request is handed to
// handle_broker_request already parsed, so the stream is needed only for writing and read reports
// 0 bytes.
class StringStream final : public BrokerStream {
 public:
  std::optional<std::size_t> read(std::span<char>) override { return 0; }
  // Appends instead of assigning, so a reply written in several pieces still ends as one string to
  // compare. It returns true each time, which means no test here sees the pipeline meet a failed
  // write.
  bool write_all(std::string_view bytes) override {
    out += bytes;
    return true;
  }
  std::string out;
};

// Builds the reply byte for byte as the broker should write it: the reason phrase is the letter X
// for every status, and header order and spacing count because tests compare whole strings.
// Content-Length is the size in bytes, not in letters, which matters for the refusals with
// Romanian text. For example, status 200 with body {} gives Content-Length: 2.
std::string reply_text(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

// A distinctive made-up value, so a plain text search through the hook bodies shows whether the
// real key reached them. The same constant is expected in the upstream's authorization header.
constexpr std::string_view kRealKey = "sk_live_REALKEY_4f1c9a";

// Puts one pipeline between two fakes: hook_ answers the decision and report routes, upstream_
// plays every external service. Since all services share one upstream port, upstream_.requests()
// is a single list in order of arrival, and an empty list proves that nothing left the broker. A
// test scripts the decision through pre_reply_ and the service's answer with push_reply, calls
// run, then reads what both fakes recorded.
class BrokerPipeline : public ::testing::Test {
 protected:
  BrokerPipeline() {
    // The pipeline asks for its decision on this port, so pointing it at the fake is what puts the
    // tests in control of the outcome.
    state().service_port = hook_.port();
    state().connector_token = std::string(64, 'c');
    // The lambda reads pre_reply_ when a request arrives, not when it is installed, so a test
    // changes the decision just by assigning the member between calls. Every other route, such as
    // the post and effect reports, gets a plain 200.
    hook_.set_responder([this](const RecordedRequest& request) {
      if (request.target == "/v1/hook/pre") return pre_reply_;
      return ScriptedReply{200, {}, R"({"ok":true})"};
    });
    // The service meta gets an upstream here but no stored key below. The test of the reply for an
    // absent key depends on that gap, so adding a meta-main key would change its result.
    for (const char* service : {"stripe", "gmail", "docs", "meta", "binance", "bitstamp", "gemini"}) {
      fixture_.plain_upstream(service, upstream_.port());
    }
    fixture_.put_key("stripe-main", kRealKey);
    fixture_.put_key("gmail-main", "gmail-real");
    fixture_.put_key("binance-main", "binance-real");
    fixture_.put_key("bitstamp-main", "bitstamp-real");
    fixture_.put_key("gemini-main", "gemini-real");
    stripe_ = new_standin(state().standins, "stripe", "stripe-main");
  }

  BrokerState& state() { return *fixture_.state; }

  // Runs one request through the pipeline on the test's own thread and returns the whole reply.
  // Tests inspect the fakes straight after it, so they rely on the hook reports being finished by
  // the time it returns. Callers give header names in lower case.
  std::string run(const std::string& method, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "") {
    StringStream stream;
    handle_broker_request(state(), BrokerRequest{method, target, std::move(headers), body}, stream);
    return stream.out;
  }

  // Keeps the requests whose target equals the route exactly, in order of arrival. Index 0 is
  // therefore the first call of that route, whatever other hook calls came in between.
  std::vector<RecordedRequest> hooks(std::string_view route) const {
    std::vector<RecordedRequest> out;
    for (auto& r : hook_.requests()) {
      if (r.target == route) out.push_back(r);
    }
    return out;
  }

  // Gives the parsed body of the i-th request on a route. With too few requests, or a body that is
  // not JSON, it gives a default Json instead of reading past the end of the list.
  Json hook_body(std::string_view route, std::size_t i = 0) const {
    const auto list = hooks(route);
    return i < list.size() ? parse_json(list[i].body).value_or(Json()) : Json();
  }

  // A connection's stand-in for a service, linked as the routes link it.
  std::string connect(std::string_view service, const std::string& conn, const std::string& secret) {
    fixture_.put_key("connect-" + conn, secret);
    std::string key = new_standin(state().standins, service, "connect-" + conn);
    std::lock_guard lock(state().links.mutex);
    state().links.by_standin[key] = ConnectionLink{"mcp:connect-writer", conn};
    return key;
  }

  korva::testing::BrokerStateFixture fixture_;
  FakeUpstream hook_;
  FakeUpstream upstream_;
  // Allow is the default, so a test that sets nothing gets its call sent upstream. Tests about
  // refusals or questions assign another reply before they call run.
  ScriptedReply pre_reply_{200, {}, R"({"outcome":"allow","reason":"RuleAllow"})"};
  std::string stripe_;
};

// Only the start of the status line, for checks where the 403 matters and the body does not.
constexpr std::string_view kDenied = "HTTP/1.1 403 X";

TEST_F(BrokerPipeline, StandInKeyIsTakenFromItsPlacesInOrder) {
  pre_reply_ = ScriptedReply{200, {}, R"({"outcome":"deny"})"};
  const std::string binance = new_standin(state().standins, "binance", "binance-main");
  const std::string bitstamp = new_standin(state().standins, "bitstamp", "bitstamp-main");
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"bearer wins over query", "/stripe/v1/balance?access_token=wrong", {{"authorization", "Bearer " + stripe_}},
       true},
      {"bearer wins over stand-in header", "/binance/api/v3/account",
       {{"authorization", "Bearer wrong"}, {"x-mbx-apikey", binance}}, false},
      {"query when no authorization", "/stripe/v1/balance?a=1&access_token=" + stripe_, {}, true},
      {"empty bearer skips the query", "/stripe/v1/balance?access_token=" + stripe_, {{"authorization", "Bearer"}},
       false},
      {"empty bearer falls to stand-in headers", "/binance/api/v3/account?access_token=wrong",
       {{"authorization", "Bearer"}, {"x-mbx-apikey", binance}}, true},
      {"basic with colon", "/stripe/v1/balance", {{"authorization", "Basic " + b64(stripe_ + ":")}}, true},
      {"basic with password", "/stripe/v1/balance", {{"authorization", "Basic " + b64(stripe_ + ":pw")}}, true},
      {"basic without colon", "/stripe/v1/balance", {{"authorization", "Basic " + b64(stripe_)}}, true},
      {"basic that is not base64 falls to the query", "/stripe/v1/balance?access_token=" + stripe_,
       {{"authorization", "Basic ***"}}, true},
      {"BITSTAMP prefix dropped from the stand-in header", "/bitstamp/api/v2/balance/",
       {{"x-auth", "BITSTAMP " + bitstamp}}, true},
      {"BITSTAMP prefix kept in authorization", "/bitstamp/api/v2/balance/",
       {{"authorization", "BITSTAMP " + bitstamp}}, false},
      {"account- before the stand-in in a stand-in header", "/gemini/v1/balances",
       {{"x-gemini-apikey", "account-" + new_standin(state().standins, "gemini", "gemini-main")}}, true},
      {"account- kept in authorization", "/stripe/v1/balance", {{"authorization", "Bearer account-" + stripe_}},
       false},
      {"no key anywhere", "/stripe/v1/balance", {}, false},
  };
  for (const Case& c : cases) {
    // Exchanges answer in their own error form and status, so the code
    // inside tells which step refused.
    const std::string reply = run("GET", c.target, c.headers);
    EXPECT_EQ(reply.find(R"("korva_blocked")") != std::string::npos, c.accepted) << c.name << "\n" << reply;
    // A refused case must also show the right code. The absence of korva_blocked alone would be
    // satisfied by any other error.
    if (!c.accepted) {
      EXPECT_NE(reply.find(R"("korva_standin_required")"), std::string::npos) << c.name << "\n" << reply;
    }
  }
  // Accepted cases were denied by the hook and the others stopped before it, so no case may have
  // reached the upstream.
  EXPECT_TRUE(upstream_.requests().empty());
}

// A path made of the service id alone leaves nothing after the id. The call must still be named as
// a gmail tool for the decision and go upstream as "/", not as an empty target.
TEST_F(BrokerPipeline, ServiceAloneHasRootRest) {
  const std::string gmail = new_standin(state().standins, "gmail", "gmail-main");
  (void)run("GET", "/gmail", {{"authorization", "Bearer " + gmail}});
  const Json pre = hook_body("/v1/hook/pre");
  // A find result of 0 means that the tool name starts with the service prefix. The rest of the
  // name is left open.
  EXPECT_EQ(json_str_ref(pre, "tool_name").find("mcp__gmail__"), 0u) << json_compact(pre);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].target, "/");
}

// Mail and file storage name themselves in their API paths' first segment:
// the broker's prefixed form and a client whose API root is the broker
// reach the same upstream path and the same reading of the call.
TEST_F(BrokerPipeline, ServiceIdThatIsAlsoTheApisFirstSegment) {
  // The fixture's constructor does not set up drive, so this test adds both its upstream and its
  // key.
  fixture_.plain_upstream("drive", upstream_.port());
  fixture_.put_key("drive-main", "drive-real");
  const std::string gmail = new_standin(state().standins, "gmail", "gmail-main");
  const std::string drive = new_standin(state().standins, "drive", "drive-main");
  struct Case {
    std::string target;
    std::string key;
    std::string upstream;
  };
  // The broker takes its own service segment off, then makes sure the API's first segment is
  // there. /gmail/gmail/v1/... leaves /gmail/v1/..., which is sent as it is; /gmail/v1/... leaves
  // /v1/..., so gmail is put back in front. Paths under upload already carry the API's name and
  // stay untouched. The match is on a whole segment: gmailx is not gmail, so /gmail/gmailx/v1 goes
  // up as /gmail/gmailx/v1.
  const std::vector<Case> cases = {
      {"/gmail/gmail/v1/users/me/messages?q=x", gmail, "/gmail/v1/users/me/messages?q=x"},
      {"/gmail/v1/users/me/messages?q=x", gmail, "/gmail/v1/users/me/messages?q=x"},
      {"/gmail/upload/gmail/v1/users/me/messages/send", gmail, "/upload/gmail/v1/users/me/messages/send"},
      {"/gmail/gmailx/v1", gmail, "/gmail/gmailx/v1"},
      {"/drive/drive/v3/files", drive, "/drive/v3/files"},
      {"/drive/v3/files", drive, "/drive/v3/files"},
      {"/drive/upload/drive/v3/files?uploadType=media", drive, "/upload/drive/v3/files?uploadType=media"},
      {"/gmail", gmail, "/"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One reply is queued per round and the recorded requests add up, so round i expects i + 1 of
    // them. Each call is allowed and asked once, which makes i the index of its pre hook as well.
    upstream_.push_reply(ScriptedReply{200, {}, "{}"});
    (void)run("GET", cases[i].target, {{"authorization", "Bearer " + cases[i].key}});
    ASSERT_EQ(upstream_.requests().size(), i + 1) << cases[i].target;
    EXPECT_EQ(upstream_.requests()[i].target, cases[i].upstream) << cases[i].target;
  }
  // Both forms are read as the same call.
  EXPECT_EQ(json_compact(*hook_body("/v1/hook/pre", 0).find("tool_name")),
            json_compact(*hook_body("/v1/hook/pre", 1).find("tool_name")));
  // Cases 4 and 5 are the two drive forms, as 0 and 1 are the two gmail forms. Inserting a case
  // earlier in the table shifts these indexes.
  EXPECT_EQ(json_compact(*hook_body("/v1/hook/pre", 4).find("tool_name")),
            json_compact(*hook_body("/v1/hook/pre", 5).find("tool_name")));
}

// Compares complete replies, so the wording, the member order and the status of each refusal are
// part of what clients may rely on. Each case breaks one rule and otherwise carries what it needs
// to get as far as that rule.
TEST_F(BrokerPipeline, ErrorRepliesAreExact) {
  const std::string gmail = new_standin(state().standins, "gmail", "gmail-main");
  const std::string gemini = new_standin(state().standins, "gemini", "gemini-main");
  const std::string no_key = new_standin(state().standins, "meta", "meta-main");
  const std::string binance = new_standin(state().standins, "binance", "binance-main");
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string reply;
  };
  const auto bearer = [](const std::string& key) {
    return std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + key}};
  };
  // Each refusal comes from a call with no single meaning or no right to run. The path %252e
  // decodes once to %2e and a second time to a dot, so two servers could read it differently. The
  // payload header says nonce 1 while the body says 2, and daily_budget is 100 in the query but
  // 100000 in the form. The body name=x arrives without a content type and counts as unreadable.
  // Withdrawals and unknown exchange calls are refused by the exchange gates, without asking the
  // hook.
  const std::vector<Case> cases = {
      {"no stand-in", "GET", "/meta/v19.0/me", {}, "", 401,
       R"({"error":"korva_standin_required","message":"Korva holds the real keys. Use the stand-in key Korva gave you."})"},
      {"unknown stand-in", "GET", "/meta/v19.0/me", bearer("korva-standin-00"), "", 401,
       R"({"error":"korva_standin_required","message":"Korva holds the real keys. Use the stand-in key Korva gave you."})"},
      {"the payment service's own error form", "GET", "/stripe/v1/balance", {}, "", 401,
       R"({"error":{"code":"korva_standin_required","message":"Korva holds the real keys. Use the stand-in key Korva gave you.","type":"authentication_error"}})"},
      {"another service's key", "GET", "/meta/v19.0/me", bearer(stripe_), "", 401,
       R"({"error":"korva_standin_wrong_service"})"},
      {"path read two ways", "GET", "/meta/v19.0/%252e/me", bearer(no_key), "", 400,
       R"({"error":"korva_bad_path","message":"Korva could not read this address in one way only, so nothing was sent."})"},
      {"payload header and another body", "POST", "/gemini/v1/balances",
       {{"x-gemini-apikey", gemini}, {"x-gemini-payload", b64(R"({"request":"/v1/balances","nonce":1})")}},
       R"({"nonce":2})", 403,
       R"({"korva":{"error":"korva_ambiguous_request","message_en":"This call carries its parameters twice (header and body). Korva refused it."},"message":"This call carries its parameters twice (header and body). Korva refused it.","reason":"MissingRole"})"},
      {"query and body differ", "POST", "/meta/v19.0/act_1/campaigns?daily_budget=100",
       {{"authorization", "Bearer " + no_key}, {"content-type", "application/x-www-form-urlencoded"}},
       "daily_budget=100000&name=x", 400,
       R"({"error":"korva_ambiguous_request","message_en":"This call carries its parameters twice (query and body). Korva refused it."})"},
      {"unreadable body", "POST", "/meta/v19.0/act_1/campaigns", bearer(no_key), "name=x", 400,
       R"({"error":"korva_unreadable_body","message":"Korva could not read this call's parameters, so nothing was sent."})"},
      {"unreadable body, payment service", "POST", "/stripe/v1/payment_intents", bearer(stripe_), "amount=5", 400,
       R"({"error":{"code":"korva_unreadable_body","message":"Korva could not read this call's parameters, so nothing was sent.","type":"invalid_request_error"}})"},
      {"withdrawal", "POST", "/binance/sapi/v1/capital/withdraw/apply?coin=BTC&amount=1",
       {{"x-mbx-apikey", binance}}, "", 400,
       R"j({"code":-1002,"korva":{"error":"korva_blocked","message_en":"Withdrawals are never done through Korva. The request did NOT run.","message_ro":"Retragerile nu se fac niciodata prin Korva. Cererea NU a rulat.","outcome":"deny"},"msg":"Withdrawals are never done through Korva. The request did NOT run. (The key has no operation privilege for this call.)"})j"},
      {"unknown exchange call", "POST", "/binance/api/v9/mystery", {{"x-mbx-apikey", binance}}, "", 400,
       R"j({"code":-1002,"korva":{"call":"/api/v9/mystery","error":"korva_blocked","message_en":"Korva does not know this exchange call, so it was NOT sent. Only the calls Korva understands are allowed.","message_ro":"Korva nu cunoaște acest apel către bursă, așa că NU a fost trimis. Sunt permise doar apelurile pe care Korva le înțelege.","outcome":"deny"},"msg":"Korva does not know this exchange call, so it was NOT sent. Only the calls Korva understands are allowed. (The key has no operation privilege for this call.)"})j"},
      {"no key stored", "GET", "/meta/v19.0/me", bearer(no_key), "", 502,
       R"({"error":"korva_no_key","message":"Korva has no key stored for this service."})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.method, c.target, c.headers, c.body), reply_text(c.status, c.reply)) << c.name;
  }
  EXPECT_TRUE(upstream_.requests().empty());
  // Only the call that was allowed and then had no key reached the hooks.
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 1u);
  // The call without a stored key had already been allowed, so it is still reported as a failure:
  // status 0 says that no upstream answer exists. The earlier refusals were never decided and
  // leave no report.
  ASSERT_EQ(hooks("/v1/hook/post").size(), 1u);
  EXPECT_EQ(json_compact(*hook_body("/v1/hook/post").find("tool_response")),
            R"({"body":null,"error":"korva_no_key","is_error":true,"status":0})");
  (void)gmail;
}

TEST_F(BrokerPipeline, PayloadHeaderWithEmptyBodyReplacesTheBody) {
  const std::string gemini = new_standin(state().standins, "gemini", "gemini-main");
  // With a denying hook, korva_blocked in a reply means that the parameters were read and the call
  // was put to the decision.
  pre_reply_ = ScriptedReply{200, {}, R"({"outcome":"deny"})"};
  // A body of only spaces, tabs and line ends is treated like an empty one, so it does not compete
  // with the payload carried in the header.
  for (const std::string body : {"", " \r\n\t"}) {
    const std::string reply = run("POST", "/gemini/v1/balances",
                                  {{"x-gemini-apikey", gemini},
                                   {"content-type", "text/plain"},
                                   {"x-gemini-payload", b64(R"({"request":"/v1/balances","nonce":1})")}},
                                  body);
    EXPECT_TRUE(reply.starts_with(kDenied)) << reply;
  }
  // The client library sends its parameters in the body as well: a body
  // that only repeats members of the payload is the same reading.
  for (const std::string body : {"{}", R"({"account":"primary"})", R"({"nonce":1,"account":"primary"})"}) {
    const std::string reply = run("POST", "/gemini/v1/balances",
                                  {{"x-gemini-apikey", gemini},
                                   {"content-type", "text/plain"},
                                   {"x-gemini-payload",
                                    b64(R"({"request":"/v1/balances","nonce":1,"account":"primary"})")}},
                                  body);
    // Decided (and denied by the service), not refused as two readings.
    EXPECT_NE(reply.find("korva_blocked"), std::string::npos) << body << reply;
    // This check tells the two refusals apart. The status alone cannot, since the ambiguous reply
    // for this exchange is a 403 too.
    EXPECT_EQ(reply.find("korva_ambiguous_request"), std::string::npos) << body << reply;
  }
  // One member more, another value, a member given twice, or no object:
  // two readings.
  for (const std::string body : {R"({"account":"other"})", R"({"account":"primary","amount":"1"})",
                                 R"({"account":"primary","account":"primary"})", "[]", "x"}) {
    const std::string reply = run("POST", "/gemini/v1/balances",
                                  {{"x-gemini-apikey", gemini},
                                   {"content-type", "text/plain"},
                                   {"x-gemini-payload",
                                    b64(R"({"request":"/v1/balances","nonce":1,"account":"primary"})")}},
                                  body);
    // Agreement on one member is not enough. {"account":"primary","amount":"1"} repeats the
    // account correctly, but the payload has no amount, so the body would add a parameter that the
    // header never stated.
    EXPECT_NE(reply.find("korva_ambiguous_request"), std::string::npos) << body << reply;
  }
  // A header that is not canonical base64 of an object is ignored.
  const std::string reply = run("POST", "/gemini/v1/balances",
                                {{"x-gemini-apikey", gemini}, {"x-gemini-payload", "e30"}}, "{}");
  // The value has three characters, while padded base64 comes in groups of four, so the header is
  // passed over. The body {} is then the only source of parameters and the call goes on to the
  // denying hook.
  EXPECT_TRUE(reply.starts_with(kDenied)) << reply;
}

TEST_F(BrokerPipeline, ConnectionPresetRefusals) {
  // A connection made for a service without a preset.
  const std::string stripe_conn = connect("stripe", "aaaaaaaaaaaa", "x");
  // The refusal comes from the preset step, before the hook is asked. That is why the first pre
  // request read at the end of this test belongs to the mail call and not to this one.
  EXPECT_EQ(run("GET", "/stripe/v1/balance", {{"authorization", "Bearer " + stripe_conn}}),
            reply_text(403, R"({"error":{"code":"korva_blocked","message":"Korva did not allow this call, so nothing was sent.","outcome":"deny","reason":"no_profile","type":"invalid_request_error"}})"));

  const std::string mail = connect("gmail", "bbbbbbbbbbbb", "mail-secret");
  // Ownership is recorded per connection. d1 belongs to the connection under test and d2 to
  // another one, so the same kind of read is allowed for d1 and refused for d2.
  state().owned.add("bbbbbbbbbbbb", "d1");
  state().owned.add("cccccccccccc", "d2");
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"d1"})"});
  const std::string own = run("GET", "/gmail/gmail/v1/users/me/drafts/d1", {{"authorization", "Bearer " + mail}});
  EXPECT_TRUE(own.starts_with("HTTP/1.1 200 X")) << own;
  ASSERT_EQ(upstream_.requests().size(), 1u);
  // The upstream receives the secret stored for this connection, not the gmail-main key that the
  // fixture also holds.
  EXPECT_EQ(upstream_.requests()[0].header("authorization"), "Bearer mail-secret");

  const std::string message =
      R"("message_en":"This Korva connection only lets you write and change your own drafts. Sending, deleting and reading other mail are not possible through it. Tell the person what you wanted to do.","message_ro":"Această conexiune Korva îți permite doar să scrii și să modifici propriile ciorne. Trimiterea, ștergerea și citirea altor e-mailuri nu sunt posibile prin ea. Spune-i persoanei ce voiai să faci.","outcome":"deny"})";
  // Google's clients read error.message and keep the error's members.
  const std::string words =
      "This Korva connection only lets you write and change your own drafts. Sending, deleting and reading other "
      "mail are not possible through it. Tell the person what you wanted to do.";
  // Builds the part that both refusals share. The substr drops the closing brace of message so
  // that the reason and status members can follow, and the finished text keeps its members in byte
  // order: code, errors, message, message_en, message_ro, outcome, reason, status.
  const std::string google = R"({"error":{"code":403,"errors":[{"domain":"korva","message":")" + words +
                             R"(","reason":"korva_blocked"}],"message":")" + words + R"(",)" +
                             message.substr(0, message.size() - 1) + ",";
  // The two reasons come from different checks. Reading a draft fits the preset but d2 is not this
  // connection's, hence not_own_draft; sending is no part of the preset at all, hence
  // outside_profile.
  EXPECT_EQ(run("GET", "/gmail/gmail/v1/users/me/drafts/d2", {{"authorization", "Bearer " + mail}}),
            reply_text(403, google + R"("reason":"not_own_draft","status":"PERMISSION_DENIED"}})"));
  EXPECT_EQ(run("POST", "/gmail/gmail/v1/users/me/messages/send", {{"authorization", "Bearer " + mail}}, "{}"),
            reply_text(403, google + R"("reason":"outside_profile","status":"PERMISSION_DENIED"}})"));
  // Still the single request from the permitted read of d1, so neither refused call was sent.
  EXPECT_EQ(upstream_.requests().size(), 1u);

  // The connection's call is decided under its agent with its pass hint.
  const Json pre = hook_body("/v1/hook/pre");
  EXPECT_EQ(json_str_ref(pre, "agent"), "mcp:connect-writer");
  EXPECT_EQ(json_compact(*pre.find("pass")), R"({"action":"read","op":"read","service":"gmail"})");
}

// Follows one draft through its life: the create call is sent, the id in the reply is recorded as
// the connection's own, and a later change to the same draft is let through because of that
// record.
TEST_F(BrokerPipeline, DraftCreatedByTheConnectionBecomesItsOwnAndIsHeld) {
  const std::string mail = connect("gmail", "bbbbbbbbbbbb", "mail-secret");
  const std::string raw = base64url_encode(as_bytes("To: ana@example.com\r\nSubject: Hi\r\n\r\nBody"));
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"r-77","message":{"id":"m1"}})"});
  const std::string reply = run("POST", "/gmail/gmail/v1/users/me/drafts",
                                {{"authorization", "Bearer " + mail}, {"content-type", "application/json"}},
                                R"({"message":{"raw":")" + raw + R"("}})");
  EXPECT_EQ(reply, reply_text(200, R"({"id":"r-77","message":{"id":"m1"}})"));
  // The id recorded is the one at the top level of the reply, r-77. The id m1 nested under message
  // names the mail inside the draft.
  EXPECT_TRUE(state().owned.is_owned("bbbbbbbbbbbb", "r-77"));
  {
    // The inner scope ends the lock before the next call to run. The pipeline works on this same
    // thread and shares the held drafts, so keeping a plain mutex locked across that call could
    // block it.
    std::lock_guard lock(state().held_drafts.mutex);
    ASSERT_EQ(state().held_drafts.drafts.size(), 1u);
    // The subject was sent only inside the base64url text of raw, so finding Hi here shows that
    // the draft was decoded and its mail headers were read.
    EXPECT_EQ(state().held_drafts.drafts[0].subject, "Hi");
  }
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"r-77"})"});
  // The update depends on the ownership recorded above: r-77 was never added by hand, unlike d1 in
  // the preset test.
  EXPECT_TRUE(run("PUT", "/gmail/gmail/v1/users/me/drafts/r-77", {{"authorization", "Bearer " + mail}}, "{}")
                  .starts_with("HTTP/1.1 200 X"));
}

TEST_F(BrokerPipeline, AskIsPassedOnAndNothingIsSent) {
  pre_reply_ = ScriptedReply{
      200, {}, R"({"ask_id":"ask-9","message_en":"Waiting for the person.","outcome":"ask","reason":"RuleAsk"})"};
  // The ask id is put into the message text itself, giving "Waiting for the person. Ask id:
  // ask-9.", so a client that shows only the message still passes it on. message_ro is null
  // because the hook sent none, and the hook's own reason, RuleAsk, is not repeated to the agent.
  EXPECT_EQ(run("GET", "/stripe/v1/balance", {{"authorization", "Bearer " + stripe_}}),
            reply_text(403, R"({"error":{"ask_id":"ask-9","code":"korva_blocked","message":"Waiting for the person. Ask id: ask-9.","message_en":"Waiting for the person.","message_ro":null,"outcome":"ask","type":"invalid_request_error"}})"));
  // Google's error object carries the words with the ask id, and the
  // refusal's members.
  const std::string gmail = new_standin(state().standins, "gmail", "gmail-main");
  EXPECT_EQ(run("GET", "/gmail/gmail/v1/users/me/labels", {{"authorization", "Bearer " + gmail}}),
            reply_text(403, R"({"error":{"ask_id":"ask-9","code":403,"errors":[{"domain":"korva","message":"Waiting for the person. Ask id: ask-9.","reason":"korva_blocked"}],"message":"Waiting for the person. Ask id: ask-9.","message_en":"Waiting for the person.","message_ro":null,"outcome":"ask","status":"PERMISSION_DENIED"}})"));
  // Elsewhere the refusal keeps its own members.
  const std::string meta = new_standin(state().standins, "meta", "meta-main");
  EXPECT_EQ(run("GET", "/meta/v19.0/me", {{"authorization", "Bearer " + meta}}),
            reply_text(403, R"({"ask_id":"ask-9","error":"korva_blocked","message_en":"Waiting for the person.","message_ro":null,"outcome":"ask"})"));
  EXPECT_TRUE(upstream_.requests().empty());
  // A post report describes a call that was allowed. A question ends the request earlier, so no
  // report may follow it.
  EXPECT_TRUE(hooks("/v1/hook/post").empty());
}

// A payment sent under an idempotency key is one action: the client's
// retry after a failed answer and a later replay go upstream under the same
// key without a second question or a second report; other content under the
// key is refused; a call that was only asked was never sent, so it is asked
// again.
TEST_F(BrokerPipeline, OneApprovalPerIdempotentCall) {
  // Sends the same payment form with a chosen key and body. An empty key leaves the header out
  // altogether, so that case tests a call without a key and not one with a blank key.
  const auto pay = [&](std::string key, std::string body) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"authorization", "Bearer " + stripe_}, {"content-type", "application/x-www-form-urlencoded"}};
    if (!key.empty()) headers.emplace_back("idempotency-key", key);
    return run("POST", "/stripe/v1/payment_intents", headers, body);
  };
  // The first attempt fails upstream with a 500. The approval has been given and the call was
  // sent, so the retry must go out under the same key without a new question.
  upstream_.push_reply(ScriptedReply{500, {}, R"({"error":{"type":"api_error"}})"});
  EXPECT_TRUE(pay("k-1", "amount=2500&currency=eur").starts_with("HTTP/1.1 500 X")) << "the upstream's answer";
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"pi_1"})"});
  EXPECT_EQ(pay("k-1", "amount=2500&currency=eur"), reply_text(200, R"({"id":"pi_1"})"));
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"pi_1"})"});
  EXPECT_EQ(pay("k-1", "amount=2500&currency=eur"), reply_text(200, R"({"id":"pi_1"})"));
  // Three upstream requests stand against one decision and one report below. The service sees
  // every attempt and can recognise the repeats by the key, which has to arrive unchanged together
  // with an unchanged body.
  ASSERT_EQ(upstream_.requests().size(), 3u);
  for (const RecordedRequest& sent : upstream_.requests()) {
    EXPECT_EQ(sent.header("idempotency-key"), "k-1");
    EXPECT_EQ(sent.body, "amount=2500&currency=eur");
  }
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 1u);
  EXPECT_EQ(hooks("/v1/hook/post").size(), 1u);
  // Remembers the present count instead of fixing a number, because only the difference matters:
  // the refused reuse below must add no effect.
  const std::size_t effects = hooks("/v1/hook/effect").size();

  // The same key with another amount is another call under a used key.
  const std::string reused = pay("k-1", "amount=250000&currency=eur");
  // The amount went from 2500 to 250000 under a key already tied to other content. If the key
  // alone were compared, this larger payment would ride on the approval given for the small one.
  EXPECT_TRUE(reused.starts_with("HTTP/1.1 400 X")) << reused;
  EXPECT_NE(reused.find(R"("code":"korva_key_reused")"), std::string::npos) << reused;
  EXPECT_EQ(upstream_.requests().size(), 3u);
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 1u);
  EXPECT_EQ(hooks("/v1/hook/effect").size(), effects);

  // A call that became a question was not sent: its repeat is decided.
  pre_reply_ = ScriptedReply{200, {}, R"({"ask_id":"ask-1","outcome":"ask"})"};
  EXPECT_TRUE(pay("k-2", "amount=100&currency=eur").starts_with(kDenied));
  EXPECT_TRUE(pay("k-2", "amount=100&currency=eur").starts_with(kDenied));
  // One decision for k-1 and two for k-2 make three. A question must not mark the key as used, or
  // the repeat would skip the decision that was never made.
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 3u);
  // Without a key every call is decided on its own.
  pre_reply_ = ScriptedReply{200, {}, R"({"outcome":"allow"})"};
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"pi_2"})"});
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"pi_3"})"});
  (void)pay("", "amount=100&currency=eur");
  (void)pay("", "amount=100&currency=eur");
  // Two more calls, equal but without a key, add two decisions: 3 + 2 = 5. Equal content alone
  // never joins calls together.
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 5u);
  // Another caller's stand-in with the same key is decided for itself.
  const std::string other = new_standin(state().standins, "stripe", "stripe-main");
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"pi_1"})"});
  (void)run("POST", "/stripe/v1/payment_intents",
            {{"authorization", "Bearer " + other},
             {"content-type", "application/x-www-form-urlencoded"},
             {"idempotency-key", "k-1"}},
            "amount=2500&currency=eur");
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 6u);
}

// An exchange order sent again under its client order id is the same order,
// whatever the new signature, time and nonce of its sending; another order
// under the id is refused before it is asked or checked against the policy.
TEST_F(BrokerPipeline, ExchangeOrderUnderItsClientIdIsOneOrder) {
  // The exchange's requests are signed with the real key and secret.
  fixture_.put_key("binance-main", "binance-key:binance-secret");
  const std::string binance = new_standin(state().standins, "binance", "binance-main");
  // Puts the whole order in the query, so two calls can differ only in the parameter under test.
  const auto order = [&](std::string query) {
    return run("POST", "/binance/api/v3/order?" + query, {{"x-mbx-apikey", binance}});
  };
  {
    std::lock_guard lock(state().orders.policy_mutex);
    // The policy writes the pair with a slash while the order says BTCUSDT, so the pair must be
    // recognised across both spellings for the order to get through. The policy is shared state
    // and is changed under its own mutex.
    state().orders.policy.pairs = {"BTC/USDT"};
  }
  upstream_.push_reply(ScriptedReply{200, {}, R"({"orderId":1})"});
  upstream_.push_reply(ScriptedReply{200, {}, R"({"orderId":1})"});
  (void)order("symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=0.01&price=30000&newClientOrderId=c-1&timestamp=1");
  (void)order("symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=0.01&price=30000&newClientOrderId=c-1&timestamp=2");
  // The two orders differ only in timestamp, 1 and 2, which says when they were sent and not what
  // they buy. Both go upstream, but one decision covers them.
  EXPECT_EQ(upstream_.requests().size(), 2u);
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 1u);
  const std::string other =
      order("symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=5&price=30000&newClientOrderId=c-1&timestamp=3");
  // Quantity 5 instead of 0.01 makes this another order under c-1. It is refused as a reused key,
  // and the counts below stay where they were.
  EXPECT_NE(other.find("korva_key_reused"), std::string::npos) << other;
  EXPECT_EQ(upstream_.requests().size(), 2u);
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 1u);
}

// The exchange's client puts the key in a token it signs itself (the
// token's subject) or, with an older key, in its key header; both name the
// stand-in. Another subject, or a text that is no token, names none.
TEST_F(BrokerPipeline, CoinbaseKeyFromTokenClaimsAndKeyHeader) {
  // Denying at the hook lets an accepted key be seen without an upstream; this test sets up
  // neither an upstream nor a stored key for coinbase.
  pre_reply_ = ScriptedReply{200, {}, R"({"outcome":"deny"})"};
  const std::string coinbase = new_standin(state().standins, "coinbase", "coinbase-main");
  const auto url64 = [](std::string_view text) { return base64url_encode(as_bytes(text)); };
  // Joins header, claims and signature with dots, each part in base64url. The signature is filler,
  // so an accepted case rests on the sub claim alone.
  const auto token = [&](std::string_view claims) {
    return url64(R"({"alg":"ES256","kid":"x"})") + "." + url64(claims) + "." + url64("made-up signature");
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{{"authorization", "Bearer " + token(R"({"sub":")" + coinbase + R"(","iss":"cdp"})")}}, true},
      {{{"cb-access-key", coinbase}, {"cb-access-sign", "abc"}, {"cb-access-timestamp", "1"}}, true},
      {{{"authorization", "Bearer " + coinbase}}, true},
      {{{"authorization", "Bearer " + token(R"({"sub":"korva-standin-0000"})")}}, false},
      {{{"authorization", "Bearer " + token(R"({"kid":"x"})")}}, false},
      {{{"authorization", "Bearer a." + url64(R"({"sub":")" + coinbase + R"("})") + ".b.c"}}, false},
  };
  for (const Case& c : cases) {
    const std::string reply = run("GET", "/coinbase/api/v3/brokerage/accounts", c.headers);
    EXPECT_EQ(reply.find("korva_standin_required") == std::string::npos, c.accepted) << reply;
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

// Every order of a batch passes the order policy on its own before anyone
// is asked; a batch of one is asked as that one order.
TEST_F(BrokerPipeline, EveryOrderOfABatchMeetsThePolicy) {
  // This exchange is not in the fixture's list. Its stored key is one text of three parts, key,
  // secret and passphrase, joined with colons.
  fixture_.plain_upstream("okx", upstream_.port());
  fixture_.put_key("okx-main", "okx-key:okx-secret:okx-pass");
  const std::string okx = new_standin(state().standins, "okx", "okx-main");
  {
    std::lock_guard lock(state().orders.policy_mutex);
    // One permitted pair is enough to split the two orders below: BTC-USDT is matched to BTC/USDT
    // despite the hyphen, and DOGE-USDT has no match.
    state().orders.policy.pairs = {"BTC/USDT"};
  }
  const std::string inside =
      R"({"instId":"BTC-USDT","side":"buy","ordType":"limit","sz":"0.01","px":"30000","clOrdId":"c1"})";
  const std::string outside =
      R"({"instId":"DOGE-USDT","side":"buy","ordType":"limit","sz":"10","px":"1","clOrdId":"c2"})";
  const auto batch = [&](const std::string& body) {
    return run("POST", "/okx/api/v5/trade/batch-orders",
               {{"ok-access-key", okx}, {"content-type", "application/json"}}, body);
  };
  const std::string refused = batch("[" + inside + "," + outside + "]");
  // One order outside the policy refuses the whole batch, and the reply names the pair at fault.
  // The order inside the policy is not asked on its own either, as the empty hook list shows.
  EXPECT_NE(refused.find("DOGE-USDT"), std::string::npos) << refused;
  EXPECT_TRUE(hooks("/v1/hook/pre").empty());
  // With query parameters beside it the list has no one reading.
  const std::string with_query =
      run("POST", "/okx/api/v5/trade/batch-orders?instId=BTC-USDT",
          {{"ok-access-key", okx}, {"content-type", "application/json"}}, "[" + inside + "]");
  // The query repeats a pair that the policy permits, so the refusal is due to parameters standing
  // beside a list and not to the pair.
  EXPECT_NE(with_query.find("korva_blocked"), std::string::npos) << with_query;
  EXPECT_TRUE(hooks("/v1/hook/pre").empty());

  upstream_.push_reply(ScriptedReply{200, {}, R"({"code":"0","data":[{"ordId":"7","sCode":"0"}]})"});
  (void)batch("[" + inside + "]");
  ASSERT_EQ(hooks("/v1/hook/pre").size(), 1u);
  // A batch of one is described with the members of that order. The amount follows from volume
  // times price: 0.01 x 30000 is 300.00, or 30000 in cents. The client order id is left out of
  // what is put to the decision.
  EXPECT_EQ(json_compact(*hook_body("/v1/hook/pre").find("tool_input")),
            R"({"amount_cents":30000,"order_type":"limit","pair":"BTC-USDT","price":30000.0,"side":"buy","volume":0.01})");
  ASSERT_EQ(upstream_.requests().size(), 1u);
  // The exchange still gets the list with its brackets. Asking about the batch as one order
  // changes only the question, not the bytes sent.
  EXPECT_EQ(upstream_.requests()[0].body, "[" + inside + "]");
  // The same batch sent again under its client order ids is the same batch.
  upstream_.push_reply(ScriptedReply{200, {}, R"({"code":"0","data":[{"ordId":"7","sCode":"0"}]})"});
  (void)batch("[" + inside + "]");
  // The client order ids play the part that the idempotency key plays for payments: the second
  // sending goes upstream, but the decision is not asked for again.
  EXPECT_EQ(hooks("/v1/hook/pre").size(), 1u);
  EXPECT_EQ(upstream_.requests().size(), 2u);
}

// Without a usable decision nothing may be sent. A hook that answers with an error and one that
// cannot be reached lead to the same 503, so the agent is told the same in both cases.
TEST_F(BrokerPipeline, HookFailuresGiveUnreachable) {
  const std::string unreachable = reply_text(
      503,
      R"({"error":{"code":"korva_unreachable","message":"Korva could not be asked, so nothing was sent.","type":"api_error"}})");
  // The body says allow but the status is 500. The status has to win, otherwise a failing service
  // could let calls through.
  pre_reply_ = ScriptedReply{500, {}, R"({"outcome":"allow"})"};
  EXPECT_EQ(run("GET", "/stripe/v1/balance", {{"authorization", "Bearer " + stripe_}}), unreachable);
  // Starting a server and then deleting it yields a port that was free a moment ago and has no
  // listener now. The delete has to come before the call, or the connection would still be
  // accepted.
  FakeUpstream* gone = new FakeUpstream();
  state().service_port = gone->port();
  delete gone;
  EXPECT_EQ(run("GET", "/stripe/v1/balance", {{"authorization", "Bearer " + stripe_}}), unreachable);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(BrokerPipeline, AllowedCallGoesUpstreamWithTheRealKeyAndIsReported) {
  upstream_.push_reply(ScriptedReply{200, {}, R"({"object":"balance","available":[]})"});
  const std::string reply =
      run("GET", "/stripe/v1/balance", {{"authorization", "Bearer " + stripe_}, {"x-extra", "kept"}});
  EXPECT_EQ(reply, reply_text(200, R"({"object":"balance","available":[]})"));
  ASSERT_EQ(upstream_.requests().size(), 1u);
  const RecordedRequest sent = upstream_.requests()[0];
  // The service segment is the broker's own and is taken off, so the upstream sees the path as its
  // API defines it.
  EXPECT_EQ(sent.target, "/v1/balance");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(kRealKey));
  EXPECT_EQ(sent.header("x-extra"), "kept");

  // The hook bodies: members in byte order, the connector token, no key.
  const auto pre = hooks("/v1/hook/pre");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].header("x-korva-token"), std::string(64, 'c'));
  const Json pre_body = parse_json(pre[0].body).value();
  std::vector<std::string> names;
  for (const auto& [name, value] : pre_body.as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"agent", "connector", "cwd", "pass", "session_id", "tool_input",
                                             "tool_name", "tool_use_id"}));
  EXPECT_EQ(json_str_ref(pre_body, "agent"), "mcp:broker");
  EXPECT_EQ(json_str_ref(pre_body, "connector"), "mcp");
  EXPECT_EQ(json_str_ref(pre_body, "session_id"), "broker");
  EXPECT_TRUE(pre_body.find("pass")->is_null());
  EXPECT_TRUE(pre_body.find("cwd")->is_null());
  const Json post = hook_body("/v1/hook/post");
  // The shared id lets the service tie the report to the decision it belongs to, so a new id for
  // the report would break the pair.
  EXPECT_EQ(json_str_ref(post, "tool_use_id"), json_str_ref(pre_body, "tool_use_id"));
  EXPECT_EQ(json_compact(*post.find("tool_response")),
            R"({"body":{"available":[],"object":"balance"},"is_error":false,"status":200})");
  EXPECT_EQ(post.find("cwd"), nullptr);
  // Looks through every hook request of the test, reports included, because the real key belongs
  // only in the upstream request.
  for (const auto& r : hook_.requests()) EXPECT_EQ(r.body.find(kRealKey), std::string::npos);
  // A read leaves no effect.
  EXPECT_TRUE(hooks("/v1/hook/effect").empty());

  // Tool call ids rise by one per request that reached the hook.
  (void)run("GET", "/stripe/v1/balance", {{"authorization", "Bearer " + stripe_}});
  // Takes the digits after the last hyphen, so an id ending in -4 gives 4. The counter runs over
  // the whole process and other tests move it too, which is why the two ids are compared with each
  // other and not with fixed numbers.
  const auto id_number = [](std::string_view id) { return std::stoull(std::string(id.substr(id.rfind('-') + 1))); };
  const Json second = hook_body("/v1/hook/pre", 1);
  EXPECT_TRUE(json_str_ref(second, "tool_use_id").starts_with("broker-"));
  EXPECT_EQ(id_number(json_str_ref(second, "tool_use_id")), id_number(json_str_ref(pre_body, "tool_use_id")) + 1);
}

TEST_F(BrokerPipeline, UpstreamStatusesAndFailures) {
  // An error status comes back as it came, and is reported as an error.
  upstream_.push_reply(ScriptedReply{404, {}, R"({"error":{"type":"invalid_request_error"}})", std::nullopt, "text/html"});
  // Status and body pass through, but the content type does not: the upstream said text/html and
  // the reply still says application/json. The report marks the 404 as an error and carries the
  // parsed body.
  EXPECT_EQ(run("GET", "/stripe/v1/customers/cus_1", {{"authorization", "Bearer " + stripe_}}),
            reply_text(404, R"({"error":{"type":"invalid_request_error"}})"));
  EXPECT_EQ(json_compact(*hook_body("/v1/hook/post").find("tool_response")),
            R"({"body":{"error":{"type":"invalid_request_error"}},"is_error":true,"status":404})");

  // Bytes that are not text reach the agent unchanged.
  const std::string binary("\x89PNG\r\n\x1a\n\xff\x00", 10);
  // The sample is built with an explicit length of 10 because it ends in a zero byte, which a
  // plain C string would lose. The reply must carry all ten bytes and say so in Content-Length.
  upstream_.push_reply(ScriptedReply{200, {}, binary, std::nullopt, "image/png"});
  EXPECT_EQ(run("GET", "/stripe/v1/files/f1", {{"authorization", "Bearer " + stripe_}}), reply_text(200, binary));

  // No effect is reported for an error status, even of a lasting call.
  upstream_.push_reply(ScriptedReply{402, {}, R"({"id":"pi_x"})"});
  (void)run("POST", "/stripe/v1/payment_intents",
            {{"authorization", "Bearer " + stripe_}, {"content-type", "application/x-www-form-urlencoded"}},
            "amount=500&currency=eur");
  // The 402 reply does carry an id, pi_x, so this shows that the status is checked before an
  // effect is reported and an id alone does not trigger one.
  EXPECT_TRUE(hooks("/v1/hook/effect").empty());

  // An upstream that cannot be reached: 502, reported as not sent.
  fixture_.plain_upstream("stripe", hook_.port() == 1 ? 2 : 1);
  // The stripe upstream now points at a port with no listener, so the approved call gets no
  // answer. The agent receives the payment service's error form with 502, and the report gives
  // status 0 because there was no HTTP status to pass on.
  EXPECT_EQ(run("GET", "/stripe/v1/balance", {{"authorization", "Bearer " + stripe_}}),
            reply_text(502, R"({"error":{"code":"korva_upstream_failed","message":"Korva could not get an answer from the service.","type":"api_error"}})"));
  // The three calls before this one were reported as well, so the last entry is the one to read.
  const auto posts = hooks("/v1/hook/post");
  EXPECT_EQ(json_compact(*parse_json(posts.back().body)->find("tool_response")),
            R"({"body":null,"error":"korva_upstream_failed","is_error":true,"status":0})");
}

TEST_F(BrokerPipeline, LastingEffectsAreReportedWithTheirHandles) {
  const std::string form = "application/x-www-form-urlencoded";
  upstream_.push_reply(ScriptedReply{200, {}, R"({"id":"pi_3Abc","object":"payment_intent"})"});
  (void)run("POST", "/stripe/v1/payment_intents", {{"authorization", "Bearer " + stripe_}, {"content-type", form}},
            "amount=500&currency=eur");
  // A reply without an id still reports the effect, with a null handle.
  upstream_.push_reply(ScriptedReply{200, {}, R"({"object":"payment_intent"})"});
  (void)run("POST", "/stripe/v1/payment_intents", {{"authorization", "Bearer " + stripe_}, {"content-type", form}},
            "amount=500&currency=eur");
  // Both payments returned 200 and both count as lasting, with or without an id in the reply.
  // Dropping the second report would leave the service unaware of a payment that may have gone
  // through.
  ASSERT_EQ(hooks("/v1/hook/effect").size(), 2u);
  // The handle joins a prefix for the kind of object with the id from the reply: pi_3Abc becomes
  // stripe-pi:pi_3Abc. Where there is no id it is null, not an empty text.
  EXPECT_EQ(hooks("/v1/hook/effect")[0].body,
            R"({"agent":"mcp:broker","effect":"lasting","handle":"stripe-pi:pi_3Abc","service":"stripe"})");
  EXPECT_EQ(hooks("/v1/hook/effect")[1].body,
            R"({"agent":"mcp:broker","effect":"lasting","handle":null,"service":"stripe"})");
  // The effect report follows the post report of the same call.
  const auto all = hook_.requests();
  // Entry 0 is the pre hook of the first payment, so entries 1 and 2 are its post and effect
  // reports in the order they were sent.
  EXPECT_EQ(all[1].target, "/v1/hook/post");
  EXPECT_EQ(all[2].target, "/v1/hook/effect");

  // The amount in the query is what the decision sees, as the service would.
  (void)run("POST", "/stripe/v1/payment_intents?amount=90000&currency=eur",
            {{"authorization", "Bearer " + stripe_}, {"content-type", form}}, "");
  const Json pre = hook_body("/v1/hook/pre", 2);
  // Index 2 is the third call, whose form body is empty and whose amount stands only in the query.
  // The text 90000 becomes a number for the decision; without reading the query, the decision
  // would be taken with no amount in view.
  EXPECT_EQ(json_compact(*pre.find("tool_input")->find("amount_cents")), "90000") << json_compact(pre);
}

// Checks the form reader directly, without the fixture. Broken escapes are kept as text, never
// dropped: the cut-off %2 and the invalid %zz stay, while %41 beside it still becomes A.
TEST(BrokerForms, DecodingAndBodies) {
  EXPECT_EQ(form_decode("a+b%20c%2"), "a b c%2");
  EXPECT_EQ(form_decode("%zz%41"), "%zzA");
  // A lone byte FF is not valid UTF-8, so it is replaced by U+FFFD, which is the three bytes
  // expected here. The result can then always be placed in JSON text.
  EXPECT_EQ(form_decode("%ff"), "\xef\xbf\xbd");
  // The empty piece between the two ampersands is skipped, b without an equals sign gets an empty
  // value, and %3D turns into an equals sign inside the value of c. The charset parameter after
  // the content type does not stop it from being recognised as a form.
  EXPECT_EQ(json_compact(*form_or_json_body("a=1&&b&c=x%3Dy", "application/x-www-form-urlencoded; charset=utf-8")),
            R"({"a":"1","b":"","c":"x=y"})");
}

}  // namespace
}  // namespace korva
