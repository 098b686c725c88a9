/*
 * Exercises the phone routes through the route table, with a fake link in place of the real one. A
 * test sets the fake's answer, behaviour, running flag or status, makes a call, then checks the
 * reply's status and canonical JSON and, where it matters, what reached the link. The fixture's
 * link lives for one test, so calls within a test add to the same counts. The last test leaves the
 * routes out and checks the one-answer channel that the pair route waits on.
 */
#include "korvad/routes/phone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvad/routes/api.hpp"
#include "korvad/service_context.hpp"
#include "testing/fake_phone_link.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvGuard;
using korva::testing::FakePhoneLink;
using korva::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'767'268'800;

// The expiry is 1767268800 + 300 = 1767269100, the number the pair reply must show. The terminal
// text holds a real line break, so the JSON checks also cover its escaping.
const PairOffer kOffer{"korva://pair#m=ab12", "<svg/>", "##\n##", kNow + 300};

class PhoneRoutesTest : public ::testing::Test {
 protected:
  ApiReply call(std::string_view method, std::string_view path, std::string_view body,
                std::chrono::milliseconds wait = kPairWait) {
    return serve(&link_, method, path, body, wait);
  }

  // One owner's call through the route table, with `link` as the data
  // folder's running phone link (none for null).
  ApiReply serve(PhoneLink* link, std::string_view method, std::string_view path, std::string_view body,
                 std::chrono::milliseconds wait = kPairWait) {
    // The context is built anew for each call, so only the folder, the link and the environment
    // carry state from one call to the next.
    ServiceContext context;
    context.data_dir = dir_.path();
    // The link is lent, not owned: the handle shares no ownership of it.
    if (link != nullptr) {
      // The aliasing constructor pairs an empty owner with a non-null pointer. Destroying the
      // context therefore never deletes the link, which is a fixture member or a local; the link
      // must outlive the call.
      context.background.phone_link = PhoneLinkHandle{std::shared_ptr<PhoneLink>(std::shared_ptr<PhoneLink>(), link)};
    }
    return serve_call(context, false, method, path, body, std::nullopt, CallSetting{kNow, 0, wait, 0});
  }

  TempDir dir_;
  FakePhoneLink link_;
  // Holds the variable unset during a test, so that a relay set on the developer's machine cannot
  // change which default is chosen.
  EnvGuard relay_env_{"KORVA_RELAY_URL", std::nullopt};
};

TEST_F(PhoneRoutesTest, PairSendsRelayAndHostAsTheBodyGivesThem) {
  struct Case {
    const char* body;
    // No value means the variable is unset, while an empty string means it is set to nothing. The
    // last case shows the difference: an empty variable gives an empty relay, not the local one.
    std::optional<std::string> env;
    std::string relay;
    // An empty host must arrive as an empty string, and a missing one or one of another type as no
    // value.
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      // An empty relay is passed on as it is, not replaced by a default.
      {R"({"relay":""})", "https://relay.example", "", std::nullopt},
      {R"({"relay":"https://r.example","host":"desk"})", std::nullopt, "https://r.example", "desk"},
      {R"({"host":""})", std::nullopt, std::string(kLocalRelay), ""},
      // Members of another type count as absent.
      {R"({"relay":7,"host":null})", "https://env.example", "https://env.example", std::nullopt},
      {R"({"relay":["x"],"host":{"a":1}})", std::nullopt, std::string(kLocalRelay), std::nullopt},
      // A body that is not JSON has no members.
      {"relay=x", "https://env.example", "https://env.example", std::nullopt},
      {"", std::nullopt, std::string(kLocalRelay), std::nullopt},
      {"[1,2]", std::nullopt, std::string(kLocalRelay), std::nullopt},
      // A variable that is not valid text is not used.
      {"{}", std::string("https://bad\xff.example"), std::string(kLocalRelay), std::nullopt},
      {"{}", std::string(""), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new link per case keeps the recorded commands at exactly one; the fixture's link would
    // gather them across cases.
    FakePhoneLink link;
    link.answer = kOffer;
    EnvGuard env("KORVA_RELAY_URL", c.env);
    const ApiReply reply = serve(&link, "POST", "/v1/phone/pair", c.body);
    EXPECT_EQ(reply.status, 200);
    // Stops the test here when nothing was recorded, since the next lines index the first command.
    ASSERT_EQ(link.pairs().size(), 1u);
    EXPECT_EQ(link.pairs()[0].relay, c.relay);
    EXPECT_EQ(link.pairs()[0].host, c.host);
  }
}

TEST_F(PhoneRoutesTest, PairRepliesWithTheLinksAnswer) {
  link_.answer = kOffer;
  ApiReply reply = call("POST", "/v1/phone/pair", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(canonical_json(reply.body), R"({"expires":1767269100,"link":"korva://pair#m=ab12","svg":"<svg/>",)"
                                        R"("terminal":"##\n##"})");

  // The answer holds either an offer or a text; a text is the link's failure and comes back word
  // for word as the error of a 502.
  link_.answer = std::string("relay refused: mailbox limit");
  reply = call("POST", "/v1/phone/pair", R"({"relay":""})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(canonical_json(reply.body), R"({"error":"relay refused: mailbox limit"})");
}

TEST_F(PhoneRoutesTest, PairWithoutAnAnswerGives504) {
  // The link drops the channel: no answer will come, so the route does not
  // wait out its time.
  link_.behaviour = FakePhoneLink::PairBehaviour::Drop;
  // With a wait of 24 hours, a route that sat out its time would hang the test, so a prompt 504
  // shows that the dropped channel itself ended the wait.
  ApiReply reply = call("POST", "/v1/phone/pair", "{}", 24h);
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(canonical_json(reply.body), R"({"error":"the relay did not answer"})");

  // The link keeps the channel and says nothing within the wait.
  link_.behaviour = FakePhoneLink::PairBehaviour::Keep;
  reply = call("POST", "/v1/phone/pair", "{}", 1ms);
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(canonical_json(reply.body), R"({"error":"the relay did not answer"})");
  // Its late answer finds nobody waiting and is lost.
  EXPECT_FALSE(link_.answer_kept(kOffer));
}

TEST_F(PhoneRoutesTest, AnAnswerFromTheLinkThreadWithinTheWaitIsTaken) {
  link_.behaviour = FakePhoneLink::PairBehaviour::Keep;
  // The route blocks the calling thread until an answer comes, so the answer has to be sent from a
  // second thread.
  std::thread answering([&] {
    // The link answers from its own thread once it has the command.
    while (link_.pairs().empty()) std::this_thread::yield();
    link_.answer_kept(kOffer);
  });
  // The long wait keeps a slow scheduler from turning this into a 504.
  const ApiReply reply = call("POST", "/v1/phone/pair", "{}", 24h);
  answering.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("link")->as_string(), kOffer.link);
}

TEST_F(PhoneRoutesTest, PairWithoutARunningLinkGives500) {
  // A link that is present but not running and no link at all must give the same reply.
  link_.running = false;
  ApiReply reply = call("POST", "/v1/phone/pair", "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(canonical_json(reply.body), R"({"error":"phone link is not running"})");

  reply = serve(nullptr, "POST", "/v1/phone/pair", "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(canonical_json(reply.body), R"({"error":"phone link is not running"})");
}

TEST_F(PhoneRoutesTest, StatusCopiesEveryField) {
  EXPECT_EQ(canonical_json(call("GET", "/v1/phone/status", "").body),
            R"({"device":false,"error":null,"expires":0,"gone_at_relay":false,"link":null,"passkey":false,)"
            R"("refused_limit":null,"state":"none","svg":null,"terminal":null})");
  // The values follow the struct's member order, not the reply's sorted one: the leading 3 comes
  // out as refused_limit and kNow as expires.
  link_.status = PhoneStatus{3, "paired", "korva://p", "<svg/>", "##", "relay gone", kNow, true, true, true};
  // The body is no JSON on purpose: the status route answers 200 regardless of it.
  const ApiReply reply = call("GET", "/v1/phone/status", "not json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(canonical_json(reply.body),
            R"({"device":true,"error":"relay gone","expires":1767268800,"gone_at_relay":true,"link":"korva://p",)"
            R"("passkey":true,"refused_limit":3,"state":"paired","svg":"<svg/>","terminal":"##"})");
  // Without a link the status is the default one.
  EXPECT_EQ(serve(nullptr, "GET", "/v1/phone/status", "").body,
            phone_status_json(PhoneStatus{}));
}

TEST_F(PhoneRoutesTest, UnpairAlwaysAnswersOk) {
  ApiReply reply = call("POST", "/v1/phone/unpair", "garbage");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(canonical_json(reply.body), R"({"ok":true})");
  EXPECT_EQ(link_.unpairs(), 1);
  // Nothing is queued for a link that never paired.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "relay-unpair.json"));

  // The owner gets the same ok whether the link is running, stopped or absent.
  link_.running = false;
  EXPECT_EQ(canonical_json(call("POST", "/v1/phone/unpair", "").body), R"({"ok":true})");
  EXPECT_EQ(canonical_json(serve(nullptr, "POST", "/v1/phone/unpair", "").body),
            R"({"ok":true})");
}

TEST_F(PhoneRoutesTest, OtherMethodsAndPathsAreNotFound) {
  // Methods and paths match exactly: a lower-case method, a capital letter in the path or a
  // trailing slash is enough for a 404.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/phone/pair"},
           {"POST", "/v1/phone/status"},
           {"GET", "/v1/phone/unpair"},
           {"DELETE", "/v1/phone/pair"},
           {"POST", "/v1/phone/pair/"},
           {"POST", "/v1/phone/"},
           {"post", "/v1/phone/pair"},
           {"GET", "/v1/phone/Status"},
       }) {
    SCOPED_TRACE(method + " " + path);
    const ApiReply reply = call(method, path, "{}");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(canonical_json(reply.body), R"({"error":"not_found"})");
  }
  // Checked after the loop, so this covers all the calls above: none of them may reach the link as
  // a command.
  EXPECT_TRUE(link_.pairs().empty());
  EXPECT_EQ(link_.unpairs(), 0);
}

TEST(PairChannelTest, OneAnswerAtMostAndNoneAfterTheWaitEnds) {
  PairChannel channel = make_pair_channel();
  EXPECT_TRUE(channel.sender.send(std::string("first")));
  // The refused second send must also leave the first answer in place, which the read below
  // confirms.
  EXPECT_FALSE(channel.sender.send(std::string("second")));
  // A zero wait is enough because the answer was sent before the receiver looked.
  const auto answer = channel.receiver.wait_for(0ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<std::string>(*answer), "first");

  // Declared outside the block so that the sender outlives its channel. The receiver is destroyed
  // at the closing brace, as when a route has stopped waiting, and the late send must then report
  // false.
  std::optional<PairReplySender> late;
  {
    PairChannel gone = make_pair_channel();
    late.emplace(std::move(gone.sender));
  }
  EXPECT_FALSE(late->send(kOffer));
}

}  // namespace
}  // namespace korva
