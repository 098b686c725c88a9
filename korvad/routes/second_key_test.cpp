/*
 * Drives the second-key routes through serve_call and checks both the reply and what the request
 * left behind: files, log entries, engine state, links and folders. The fixture's call lends its
 * engine and links to a fresh ServiceContext and takes them back, so one request sees what an
 * earlier one in the same test did. Bodies and expected results mostly sit in tables run by a
 * loop, with the case named in the trace. Tests that need a link save settings first, because the
 * PUT is what creates it. The links are fakes whose status and answers a test sets and whose calls
 * it counts.
 */
#include "korvad/routes/second_key.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/second_key_load.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/relay/relay_unpair.hpp"
#include "korvad/api_reply.hpp"
#include "korvad/routes/api.hpp"
#include "korvad/service_context.hpp"
#include "korvad/second_key_links.hpp"
#include "testing/holder_links_fixture.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using korva::testing::FakePhoneLink;
using korva::testing::kHolderTestNow;
using korva::testing::read_file;
using korva::testing::write_file;

// The exact body for a method and path without a route; it differs from the unknown_holder reply,
// which is a 404 as well.
constexpr std::string_view kNotFound = R"({"error":"not_found"})";

// The helpers are public because the lambdas in the case tables reach them through a
// SecondKeyRoutesTest reference, which protected access from a derived test class would not allow.
class SecondKeyRoutesTest : public korva::testing::HolderLinksTest {
 public:
  WireReply call(std::string_view method, std::string_view path, std::string_view body = "") {
    // The fixture's engine and links are lent to a service context for the
    // call, which goes through the route table as the owner's would.
    ServiceContext context;
    // The same folder for each call, so files written by one request are there for the next.
    context.data_dir = home();
    // Swapped, not copied: while the call runs, engine_ and links_ hold the context's blank ones.
    std::swap(context.engine, engine_);
    std::swap(context.background.holder_links, links_);
    const ApiReply reply = serve_call(context, false, method, path, body, std::nullopt,
                                      CallSetting{kHolderTestNow, 0, 50ms, 0});
    // Taken back before the reply is returned, so engine() and link_of() show what the request
    // did.
    std::swap(context.engine, engine_);
    std::swap(context.background.holder_links, links_);
    return wire_reply(reply);
  }

  // Saves and returns the parsed reply. A status other than 200 is reported with its body but does
  // not stop the test; a reply that is not JSON comes back as a default Json.
  Json put_ok(std::string_view body) {
    const WireReply reply = call("PUT", "/v1/second-key", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parse_json(reply.body).value_or(Json());
  }

  // The settings in force after the route.
  const Settings& in_force() {
    // Stands in when nothing is in force, so the failed expectation is reported and the caller
    // still gets a valid reference instead of a null dereference.
    static const Settings none;
    const Settings* settings = engine().second_key.mode.in_force();
    EXPECT_NE(settings, nullptr);
    return settings != nullptr ? *settings : none;
  }

  // Keeps the order of the settings, so a test compares ids and order in one step.
  std::vector<std::string> holder_ids() {
    std::vector<std::string> ids;
    for (const Holder& holder : in_force().holders) ids.push_back(holder.id);
    return ids;
  }

  std::filesystem::path settings_file() const { return home() / kSecondKeySettingsFile; }
  std::filesystem::path stopped_file() const { return home() / kSecondKeyStoppedFile; }
};

// Saves one body per case on a fresh install and checks the settings in force, which the route has
// reloaded from disk by then.
TEST_F(SecondKeyRoutesTest, PutMakesHolderIdsAndStoresWhatTheBodyAsksFor) {
  struct Case {
    std::string name;
    std::string body;
    std::function<void(SecondKeyRoutesTest&)> check;
  };
  const std::vector<Case> cases = {
      {"made ids are kept apart; non-ASCII letters and symbols separate",
       R"({"holders":[{"name":"Night Desk"},{"name":"night desk!"},{"name":"Échelon"},{"name":"!!!"}]})",
       [](SecondKeyRoutesTest& t) {
         // The second name reduces to the same id as the first and gets the counter 2. The bytes
         // of "É" come before any kept character, so they leave no hyphen, and "!!!" leaves
         // nothing, which gives "key".
         EXPECT_EQ(t.holder_ids(), (std::vector<std::string>{"night-desk", "night-desk-2", "chelon", "key"}));
       }},
      {"a made id keeps 18 characters; a third of one name counts on",
       R"({"holders":[{"name":"A very long holder name indeed"},{"name":"a"},{"name":"A"},{"name":"a."}]})",
       [](SecondKeyRoutesTest& t) {
         // The 30-character name is cut to the 18 of "a-very-long-holder". "A" and "a." both
         // reduce to "a"; the first takes the counter 2 and the next goes on at 3.
         EXPECT_EQ(t.holder_ids(), (std::vector<std::string>{"a-very-long-holder", "a", "a-2", "a-3"}));
       }},
      {"a name and a role of exactly the most characters, blanks and controls around them aside, are kept",
       R"({"holders":[{"name":" )" + std::string(39, 'n') + "\u00e9" + R"(\u0007 ","role":")" + std::string(40, 'r') +
           R"("}]})",
       [](SecondKeyRoutesTest& t) {
         // Fatal on failure, because the lines below index the vector.
         ASSERT_EQ(t.in_force().holders.size(), 1u);
         // 39 letters and one "é" are 40 characters but 41 bytes in UTF-8, so the limit counts
         // characters.
         EXPECT_EQ(t.in_force().holders[0].name, std::string(39, 'n') + "\u00e9");
         EXPECT_EQ(t.in_force().holders[0].role, std::string(40, 'r'));
       }},
      {"a given id is taken as it is; names and roles are cleaned",
       R"({"holders":[{"name":"  Ana\u0007 ","id":"ops-1","role":" Finance\n"},{"name":"ops 1"}]})",
       [](SecondKeyRoutesTest& t) {
         ASSERT_EQ(t.in_force().holders.size(), 2u);
         EXPECT_EQ(t.in_force().holders[0], (Holder{"ops-1", "Ana", "Finance"}));
         // The name "ops 1" makes "ops-1", which the first holder gave as its id, so the counter
         // applies to given ids too.
         EXPECT_EQ(t.in_force().holders[1], (Holder{"ops-1-2", "ops 1", ""}));
       }},
      {"no rules on a fresh install, no wait, no currency",
       R"({"holders":[{"name":"Ana"}]})",
       [](SecondKeyRoutesTest& t) {
         // The first-setup defaults: an amount of 50000 cents, new payees covered, publishing or
         // sending not.
         EXPECT_EQ(t.in_force().rules, (Rules{50000, true, false}));
         EXPECT_EQ(t.in_force().wait_secs, 1800);
         EXPECT_EQ(t.in_force().currency, "EUR");
       }},
      {"rules given; a null amount means no amount rule",
       R"({"rules":{"pay_over_cents":null,"new_payee":false,"publish_or_send":true},"currency":"usd"})",
       [](SecondKeyRoutesTest& t) {
         // An explicit null gives no amount, where a missing member would have given 50000 here.
         EXPECT_EQ(t.in_force().rules, (Rules{std::nullopt, false, true}));
         EXPECT_EQ(t.in_force().currency, "USD");
       }},
      {"a wait of one minute is raised", R"({"wait_minutes":1})",
       [](SecondKeyRoutesTest& t) { EXPECT_EQ(t.in_force().wait_secs, 300); }},
      {"a wait of 1000 minutes is cut", R"({"wait_minutes":1000})",
       [](SecondKeyRoutesTest& t) { EXPECT_EQ(t.in_force().wait_secs, 7200); }},
      {"a wait beyond any range is cut", R"({"wait_minutes":18446744073709551615})",
       [](SecondKeyRoutesTest& t) { EXPECT_EQ(t.in_force().wait_secs, 7200); }},
      {"a negative wait is raised", R"({"wait_minutes":-9223372036854775808})",
       [](SecondKeyRoutesTest& t) { EXPECT_EQ(t.in_force().wait_secs, 300); }},
      {"a wait that is not a whole number is the default", R"({"wait_minutes":"30"})",
       [](SecondKeyRoutesTest& t) { EXPECT_EQ(t.in_force().wait_secs, 1800); }},
      {"a body that is not JSON is an empty one", "{not json",
       [](SecondKeyRoutesTest& t) {
         // The unreadable body reaches the route as one without members, so the save succeeds with
         // no holders and the defaults.
         EXPECT_TRUE(t.in_force().holders.empty());
         EXPECT_EQ(t.in_force().rules, (Rules{50000, true, false}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the settings out of force before each case. Without this the last case would inherit
    // the null amount from the "rules given" case and not see 50000.
    std::filesystem::remove(settings_file());
    load_second_key(engine());
    put_ok(c.body);
    c.check(*this);
  }
}

// Checks that each refusal comes before the first write, by looking for traces on disk, in the log
// and in the links.
TEST_F(SecondKeyRoutesTest, ARefusedPutWritesNothing) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Several bodies sit just past a limit: the long id has 25 letters where 24 fit,
  // 9223372036854775808 is one above the signed maximum, and the long role has 41 characters. In
  // the "Desk" case the made id "desk" is taken before the second holder gives it.
  const std::vector<Case> cases = {
      {R"({"holders":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"}]})", 400,
       R"({"error":"at_most_four_holders"})"},
      {R"({"holders":[{"name":" \u0001 "}]})", 400, R"({"error":"a_holder_needs_a_name"})"},
      {R"({"holders":[{"id":"ana"}]})", 400, R"({"error":"a_holder_needs_a_name"})"},
      {R"({"holders":["Ana"]})", 400, R"({"error":"a_holder_needs_a_name"})"},
      {R"({"holders":[{"name":"Ana","id":"Ana"}]})", 400, R"({"error":"bad_holder_id"})"},
      {R"({"holders":[{"name":"Ana","id":""}]})", 400, R"({"error":"bad_holder_id"})"},
      {R"({"holders":[{"name":"Ana","id":"abcdefghijklmnopqrstuvwxy"}]})", 400, R"({"error":"bad_holder_id"})"},
      // Two holders ending with one id would share one link and pairing.
      {R"({"holders":[{"name":"Ana","id":"desk"},{"name":"Bo","id":"desk"}]})", 400, R"({"error":"bad_holder_id"})"},
      {R"({"holders":[{"name":"Desk"},{"name":"Bo","id":"desk"}]})", 400, R"({"error":"bad_holder_id"})"},
      {R"({"rules":{"pay_over_cents":-1}})", 400, R"({"error":"bad_pay_over"})"},
      {R"({"rules":{"pay_over_cents":"100"}})", 400, R"({"error":"bad_pay_over"})"},
      {R"({"rules":{"pay_over_cents":1.5}})", 400, R"({"error":"bad_pay_over"})"},
      {R"({"rules":{"pay_over_cents":9223372036854775808}})", 400, R"({"error":"bad_pay_over"})"},
      {R"({"currency":"US"})", 400, R"({"error":"bad_currency"})"},
      {R"({"currency":"US1"})", 400, R"({"error":"bad_currency"})"},
      {R"({"currency":"EÜR"})", 400, R"({"error":"bad_currency"})"},
      // A name or role that would not fit is refused, naming what and how
      // much, instead of being cut short.
      {R"({"holders":[{"name":")" + std::string(41, 'n') + R"("}]})", 400,
       R"({"error":"too_long","field":"name","limit":40})"},
      {R"({"holders":[{"name":"Ana","role":")" + std::string(20, 'r') + "é" + std::string(20, 'r') + R"("}]})",
       400, R"({"error":"too_long","field":"role","limit":40})"},
  };
  // Planted so that a request that got past the checks would show: a successful PUT removes this
  // list and adds a log entry.
  write_file(stopped_file(), R"(["ana"])");
  const std::size_t logged = ledger_size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const WireReply reply = call("PUT", "/v1/second-key", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    // No PUT in this test succeeds, so the file must not appear at any point in the loop.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(ledger_size(), logged);
    EXPECT_EQ(read_file(stopped_file()), R"(["ana"])");
    EXPECT_TRUE(links_.links.empty());
  }

  // Comes last because without the owner key a PUT is refused before its body is looked at, which
  // would hide the errors tested above.
  engine().owner_key.reset();
  const WireReply reply = call("PUT", "/v1/second-key", R"({"holders":[{"name":"Ana"}]})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"no_owner_key"})");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(ledger_size(), logged);
}

TEST_F(SecondKeyRoutesTest, PutLogsTheSettingsClearsTheStoppedListAndStartsTheLinks) {
  // Names someone who is not among the new holders; the save drops the whole list regardless of
  // who is on it.
  write_file(stopped_file(), R"(["old"])");
  const Json first = put_ok(
      R"({"holders":[{"name":"Night Desk"},{"name":"Ana","role":"CFO"}],"rules":{"pay_over_cents":120000,)"
      R"("publish_or_send":true},"wait_minutes":45,"currency":"ron"})");
  // The wait goes in as 45 minutes, is held as 2700 seconds and is shown as 45 again. new_payee
  // was left out and took its first-setup value, true.
  EXPECT_EQ(canonical_json(first),
            R"({"currency":"RON","holders":[{"id":"night-desk","name":"Night Desk","role":""},)"
            R"({"id":"ana","name":"Ana","role":"CFO"}],"rules":{"new_payee":true,"pay_over":120000,)"
            R"("publish_or_send":true},"state":"on","version":1,"wait_minutes":45,"waiting":0})");
  EXPECT_FALSE(std::filesystem::exists(stopped_file()));

  // A second PUT without rules, wait or currency keeps what is in force,
  // except the wait, which has a default of its own.
  put_ok(R"({"holders":[{"name":"Ana"}]})");
  EXPECT_EQ(in_force().version, 2u);
  // The amount and publish_or_send come from the first PUT, not from the defaults, which would be
  // 50000 and false.
  EXPECT_EQ(in_force().rules, (Rules{120000, true, true}));
  EXPECT_EQ(in_force().currency, "RON");
  // Back from 2700 seconds to the default, as the second body names no wait.
  EXPECT_EQ(in_force().wait_secs, 1800);

  const std::vector<LogEntry> entries = entries_of("second_key");
  ASSERT_EQ(entries.size(), 2u);
  // The entry carries the number of holders but not their names, and no currency.
  EXPECT_EQ(entries[0].body,
            R"({"holders":2,"rules":{"new_payee":true,"pay_over":120000,"publish_or_send":true},)"
            R"("step":"settings","version":1,"wait_minutes":45})");
  EXPECT_EQ(entries[1].body,
            R"({"holders":1,"rules":{"new_payee":true,"pay_over":120000,"publish_or_send":true},)"
            R"("step":"settings","version":2,"wait_minutes":30})");
  EXPECT_EQ(entries[0].ts, kHolderTestNow);

  // The holder left out lost its link and folder in the same request.
  ASSERT_NE(link_of("night-desk"), nullptr);
  // link_of still finds the fake after links_ has dropped the holder, so its calls can be counted
  // afterwards.
  EXPECT_EQ(link_of("night-desk")->unpairs(), 1);
  EXPECT_FALSE(std::filesystem::exists(second_key_dir_file(home(), "night-desk")));
  EXPECT_TRUE(std::filesystem::is_directory(second_key_dir_file(home(), "ana")));
  ASSERT_EQ(links_.links.size(), 1u);
  EXPECT_TRUE(links_.links.contains("ana"));
}

TEST_F(SecondKeyRoutesTest, ASettingsFileThatCannotBeWrittenIsRefused) {
  // Makes writes to this path fail as on a full disk. It must be the path the save uses, or the
  // PUT would succeed.
  fail_writes_for_tests(home() / "second_key.json", ENOSPC);
  const std::size_t logged = ledger_size();
  const WireReply reply = call("PUT", "/v1/second-key", R"({"holders":[{"name":"Ana"}]})");
  // Switched off right after the call, before any expectation, so the simulated failure does not
  // reach later writes.
  fail_writes_for_tests(home() / "second_key.json", 0);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"cannot_save"})");
  // Logging comes after the save, so a failed save leaves no entry.
  EXPECT_EQ(ledger_size(), logged);
  EXPECT_TRUE(links_.links.empty());
}

// Covers three removals in a row: with nothing to remove, with an ask waiting and a grant held,
// and with a settings file that cannot be removed.
TEST_F(SecondKeyRoutesTest, DeleteAnswersWaitingAsksNoAndDropsTheLinks) {
  // Without settings it still answers "off".
  WireReply reply = call("DELETE", "/v1/second-key");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"state":"off"})");
  // A removal is logged even when there were no settings; its null version and zero holders tell
  // it from a save.
  ASSERT_EQ(entries_of("second_key").size(), 1u);
  EXPECT_EQ(entries_of("second_key")[0].body, R"({"holders":0,"step":"settings","version":null})");

  put_ok(R"({"holders":[{"name":"Ana"}],"rules":{"publish_or_send":true}})");
  // The deadline is 600 seconds ahead, so it is the removal that ends this ask and not its time
  // running out.
  add_pending("A1", "publish_or_send", kHolderTestNow + 600);
  // A grant from an earlier ask, there to show that removal clears grants as well as waiting asks.
  engine().second_key.granted = {"A0"};
  write_file(stopped_file(), R"(["bo"])");
  ASSERT_NE(link_of("ana"), nullptr);

  reply = call("DELETE", "/v1/second-key");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"state":"off"})");
  EXPECT_TRUE(engine().second_key.pending.empty());
  EXPECT_TRUE(engine().second_key.granted.empty());
  EXPECT_EQ(engine().asks.asks.at("A1").status, AskStatus::DeniedByUser);
  const std::vector<LogEntry> answers = entries_of("answer");
  // Exactly one entry: the waiting ask is answered once, and the grant for A0 produces no answer.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].body.find(R"("channel":"second_key")"), std::string::npos) << answers[0].body;
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_FALSE(std::filesystem::exists(stopped_file()));
  EXPECT_EQ(link_of("ana")->unpairs(), 1);
  EXPECT_TRUE(links_.links.empty());
  EXPECT_FALSE(std::filesystem::exists(second_key_dir_file(home(), "ana")));
  // The saved state agrees with memory.
  const std::string state = read_file(home() / kSecondKeyStateFile);
  // Searches the raw text for the ids, so the check holds wherever in the file they might be kept.
  EXPECT_EQ(state.find("A1"), std::string::npos) << state;
  EXPECT_EQ(state.find("A0"), std::string::npos) << state;

  // Settings that cannot be removed refuse the request before anything
  // else happens.
  std::filesystem::create_directories(settings_file() / "in-the-way");
  // A directory with something in it is not deleted by std::filesystem::remove, so the one made
  // above turns the removal into an error other than a missing file.
  write_file(stopped_file(), R"(["bo"])");
  const std::size_t logged = ledger_size();
  reply = call("DELETE", "/v1/second-key");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"cannot_remove"})");
  EXPECT_EQ(ledger_size(), logged);
  // The stopped list is removed only after the settings file, so it must still be here.
  EXPECT_TRUE(std::filesystem::exists(stopped_file()));
}

TEST_F(SecondKeyRoutesTest, GetShowsTheStoppedHoldersThePhonesAndTheWaitingAsks) {
  put_ok(R"({"holders":[{"name":"Ana"},{"name":"Bo"}]})");
  // Set directly on the fakes: one phone paired without an error and one unpaired with an error,
  // so both forms of the error member appear in the reply.
  link_of("bo")->status.state = "paired";
  link_of("bo")->status.device = true;
  link_of("ana")->status.error = "the relay refused (status 500)";
  add_pending("A2", "new_payee", kHolderTestNow + 900);
  // Sets the start 30 seconds before the test's now, so that since and deadline differ from it and
  // from each other: 1767268770 and 1767269700 around 1767268800.
  engine().second_key.pending["A2"].first_ts = kHolderTestNow - 30;
  // An id that is no holder, given twice, shows that the list is passed on as stored.
  write_file(stopped_file(), R"(["cy","cy"])");

  const WireReply reply = call("GET", "/v1/second-key");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"currency":"EUR","holders":[{"id":"ana","name":"Ana","role":""},{"id":"bo","name":"Bo","role":""}],)"
            R"x("phones":{"ana":{"device":false,"error":"the relay refused (status 500)","passkey":false,"state":"none"},)x"
            R"("bo":{"device":true,"error":null,"passkey":false,"state":"paired"}},)"
            R"("rules":{"new_payee":true,"pay_over":50000,"publish_or_send":false},"state":"on",)"
            R"("stopped":["cy","cy"],"version":1,"wait_minutes":30,"waiting":1,)"
            R"("waiting_asks":[{"ask_id":"A2","deadline":1767269700,"rule":"new_payee","since":1767268770}]})");

  // Reloads without syncing the links, so the settings are off while the links remain. The first
  // 20 characters show that phones are still listed and that currency and holders, which sorted
  // ahead of them before, are gone.
  std::filesystem::remove(settings_file());
  load_second_key(engine());
  EXPECT_EQ(call("GET", "/v1/second-key").body.substr(0, 20), R"({"phones":{"ana":{"d)");
}

TEST_F(SecondKeyRoutesTest, PairAndUnpairReachOnlyAListedHoldersLink) {
  put_ok(R"({"holders":[{"name":"Ana"}]})");
  // The cases below steer this fake through the reference, which stays valid because the PUT is
  // not repeated.
  FakePhoneLink& link = *link_of("ana");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string reply;
  };
  // The order matters, since each arrange builds on what the previous one left in the fake. The
  // last three cases run with the link stopped and still get 404, so the holder is looked up
  // before its link is used.
  const std::vector<Case> cases = {
      {"an offer", [&] { link.answer = PairOffer{"https://r/korva/app/pair/#v1.x", "<svg/>", "##", 42}; },
       R"({"holder":"ana","relay":"http://127.0.0.1:9","host":"pc.local"})", 200,
       R"({"expires":42,"link":"https://r/korva/app/pair/#v1.x","svg":"<svg/>","terminal":"##"})"},
      {"the link's failure", [&] { link.answer = std::string("connect: refused"); }, R"({"holder":"ana"})", 502,
       R"({"error":"connect: refused"})"},
      {"no answer", [&] { link.behaviour = FakePhoneLink::PairBehaviour::Drop; }, R"({"holder":"ana"})", 504,
       R"({"error":"the relay did not answer"})"},
      {"a link that ended", [&] { link.running = false; }, R"({"holder":"ana"})", 500,
       R"({"error":"phone link is not running"})"},
      {"an unknown holder", [] {}, R"({"holder":"bo"})", 404, R"({"error":"unknown_holder"})"},
      {"no holder", [] {}, R"({})", 404, R"({"error":"unknown_holder"})"},
      {"a holder that is not text", [] {}, R"({"holder":["ana"]})", 404, R"({"error":"unknown_holder"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const WireReply reply = call("POST", "/v1/second-key/pair", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  ASSERT_FALSE(link.pairs().empty());
  // The first recorded request is the one from the "an offer" case, which alone names a relay and
  // a host.
  EXPECT_EQ(link.pairs()[0].relay, "http://127.0.0.1:9");
  EXPECT_EQ(link.pairs()[0].host, std::optional<std::string>("pc.local"));

  // Undoes the "a link that ended" case before unpairing is tested.
  link.running = true;
  EXPECT_EQ(call("POST", "/v1/second-key/unpair", R"({"holder":"bo"})").body, R"({"error":"unknown_holder"})");
  // The unknown holder was refused before anything was queued, so no worker started.
  EXPECT_EQ(unpair_workers_, 0);
  // A paired holder's mailbox goes into the unpair queue; the holder stays
  // listed with its folder and link.
  write_file(second_key_dir_file(home(), "ana/relay.json"),
             R"({"state":"paired","relay":"http://127.0.0.1:9","mb":"00112233445566778899aabbccddeeff",)"
             R"("sig_seed":"0101010101010101010101010101010101010101010101010101010101010101"})");
  const WireReply reply = call("POST", "/v1/second-key/unpair", R"({"holder":"ana"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // The link is told directly and a worker is started for the queue as well; the route does both
  // for one request.
  EXPECT_EQ(link.unpairs(), 1);
  EXPECT_EQ(unpair_workers_, 1);
  const std::vector<UnpairJob> queued = load_relay_unpair_queue(home());
  ASSERT_EQ(queued.size(), 1u);
  // The mailbox comes from the relay.json written above, which shows that the job is built from
  // the holder's folder.
  EXPECT_EQ(queued[0].mb, "00112233445566778899aabbccddeeff");
  // Unlike leaving a holder out of a PUT, unpairing keeps its entry and folder, so a later pair
  // request still finds it.
  EXPECT_TRUE(links_.links.contains("ana"));
  EXPECT_TRUE(std::filesystem::is_directory(second_key_dir_file(home(), "ana")));
}

// Near misses of the real routes: a wrong method, a trailing slash, and "repair", which ends like
// "pair". The route table has to turn them away, because holder_phone looks only at how the path
// ends.
TEST_F(SecondKeyRoutesTest, OtherMethodsAndPathsAreNotFound) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/second-key"},
           {"PATCH", "/v1/second-key"},
           {"GET", "/v1/second-key/pair"},
           {"PUT", "/v1/second-key/unpair"},
           {"POST", "/v1/second-key/"},
           {"POST", "/v1/second-key/pair/"},
           {"POST", "/v1/second-key/repair"},
       }) {
    SCOPED_TRACE(method + " " + path);
    const WireReply reply = call(method, path, R"({"holder":"ana"})");
    EXPECT_EQ(reply.status, 404);
    // The status alone would not prove this: no holder is saved here, so a request that did reach
    // holder_phone would also answer 404, but with unknown_holder.
    EXPECT_EQ(reply.body, kNotFound);
  }
}

}  // namespace
}  // namespace korva
