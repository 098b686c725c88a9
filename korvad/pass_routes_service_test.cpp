// Service tests of the owner's pass routes: making passes from sentences,
// turning the dial, revoking, and the list, against the running service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/pass_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/policy/rule_set.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::HttpReply;
using korva::testing::rule_set_from_rows;
using korva::testing::RuleRow;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_signed_rules;

// Each test gets a fresh data folder with its own signed rules and a service started on it, then
// sends requests with the owner's token. Results are checked from three sides: the reply, the
// ledger entries of kind "pass", and the pass store on disk. That is how the tests tell a refusal
// that left nothing behind from one that merely answered with an error. The last test follows a
// pass through to the decision on an agent's call.
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
// Used both in the hook call and in the pass made for it; the two have to name the same agent for
// the pass to apply.
constexpr std::string_view kAgent = "mcp:connect-mail";

// A JSON string literal for the text.
std::string json_string(std::string_view text) { return canonical_json(Json(text)); }

class PassRoutesServiceTest : public ::testing::Test {
 protected:
  // Order matters: the folder is built, its rules are replaced, and only then does the process
  // start and read them. Readiness is checked with EXPECT_TRUE because a constructor cannot use
  // the ASSERT_ macros.
  PassRoutesServiceTest() {
    // Reading and writing allowed, sending and sharing asked, as a person
    // who lets agents draft but not send.
    build_data_folder(home_.path());
    const std::vector<RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                       {"base.write", ActionKind::Write, Mode::Allow},
                                       {"base.send", ActionKind::Send, Mode::Ask},
                                       {"base.share", ActionKind::Share, Mode::Ask}};
    RuleSet rules = rule_set_from_rows(rows);
    // Changed before the rules are written, since the signature is made over the finished rule
    // set.
    rules.settings.origin_lock = false;
    write_signed_rules(home_.path(), test_owner_key(), rules);
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  HttpReply post(std::string_view path, const std::string& body) {
    return service_->post(path, body, service_->owner_token());
  }

  // The create route's reply, parsed; `status` is checked.
  Json create(const std::string& body, int status = 200) {
    // Refusals expected by a test can go through here too, by passing their status. If the reply
    // does not parse, the failure is recorded and a default Json is returned instead of reading an
    // empty optional.
    const HttpReply reply = post("/v1/pass/create", body);
    EXPECT_EQ(reply.status, status) << body << " -> " << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }

  Json list() {
    const HttpReply reply = service_->get("/v1/pass", service_->owner_token());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parse_json(reply.body).value_or(Json());
  }

  // Entries of kind "pass" also cover other events, so they are filtered by name. Ledger order is
  // kept, which is why the tests take back() as the newest pass.
  std::vector<Json> created_entries() {
    std::vector<Json> out;
    for (const Json& body : testing::ledger_bodies(home_.path(), "pass")) {
      if (testing::member_text(body, "event") == "pass.created") out.push_back(body);
    }
    return out;
  }

  static std::string member(const Json& j, std::string_view name) { return testing::member_text(j, name); }

  // Absent until something is signed, so the tests use its absence to show that nothing was
  // stored.
  std::filesystem::path store_path() const { return home_.path() / "pass-store.json"; }

  TempDir home_;
  // Declared after home_ and so destroyed before it: the process object goes before its folder.
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(PassRoutesServiceTest, SentenceLengthAndBlanks) {
  const std::string head = "draft ";
  // "draft " has 6 characters and 494 x follow, which makes exactly 500, the longest sentence
  // accepted. The word draft names a pack, so one more x can fail for its length alone.
  const std::string at_limit = head + std::string(500 - head.size(), 'x');
  const Json ok = create(R"({"sentence":)" + json_string(at_limit) + "}");
  EXPECT_TRUE(ok.find("ok") != nullptr && ok.find("ok")->as_bool());

  // 501 characters, five blanks and nothing at all get the same error.
  for (const std::string& sentence : {at_limit + "x", std::string("     "), std::string()}) {
    const HttpReply reply = post("/v1/pass/create", R"({"sentence":)" + json_string(sentence) + "}");
    EXPECT_EQ(reply.status, 422) << sentence.size();
    EXPECT_EQ(reply.body, R"({"error":"bad_sentence"})") << sentence.size();
  }
  // A sentence that is not a JSON string counts as empty.
  const HttpReply number = post("/v1/pass/create", R"({"sentence":42})");
  EXPECT_EQ(number.body, R"({"error":"bad_sentence"})");
  // The one entry is the sentence of 500 characters; the refused ones left no trace.
  EXPECT_EQ(created_entries().size(), 1u);
}

TEST_F(PassRoutesServiceTest, DurationFollowsTheWords) {
  // "azi" is today and gives 8 hours, a week in either language gives 7 days (604800 seconds), and
  // no word of time gives 4 hours. When a sentence names both today and the week, the week wins.
  const struct {
    const char* sentence;
    std::int64_t secs;
  } cases[] = {
      {"Lasă-l să-mi trimită mailuri azi", 28800},
      {"drafts for the week", 604800},
      {"ciorne toată săptămâna", 604800},
      {"drafts today and all week", 604800},
      {"drafts please", 14400},
  };
  for (const auto& c : cases) {
    // The pack is named: the Romanian sentence alone names none.
    const Json reply = create(R"({"pack":"followups","sentence":)" + json_string(c.sentence) + "}");
    const std::vector<Json> entries = created_entries();
    ASSERT_FALSE(entries.empty());
    const Json& entry = entries.back();
    // Ties the newest ledger entry to this reply before its times are used.
    EXPECT_EQ(member(entry, "pass_id"), member(reply, "id"));
    // The difference between the entry's own two times is compared, so the result does not depend
    // on when the test runs.
    EXPECT_EQ(entry.find("expires_at")->as_uint() - entry.find("created")->as_uint(),
              static_cast<std::uint64_t>(c.secs))
        << c.sentence;
  }
}

TEST_F(PassRoutesServiceTest, PackChoiceAndUnknownPacks) {
  // One hit each for the follow-ups and the inbox pack: the later wins.
  create(R"({"sentence":"draft inbox"})");
  EXPECT_EQ(member(created_entries().back(), "pack"), "inbox-triage");

  // The first sentence would find a pack by its words, but a pack named in the body takes
  // precedence, and an unknown one is refused rather than replaced by a guess. The second names no
  // pack either way and gets its own error.
  for (const char* body : {R"({"sentence":"draft inbox","pack":"nope"})", R"({"sentence":"nothing here"})"}) {
    const HttpReply reply = post("/v1/pass/create", body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, std::string_view(body).find("nope") != std::string_view::npos
                              ? R"({"error":"unknown"})"
                              : R"({"error":"no_pack"})");
  }
  EXPECT_EQ(created_entries().size(), 1u);
}

TEST_F(PassRoutesServiceTest, PreviewOnlyForTheValueTrue) {
  // A preview shows the card without an id, because no pass exists yet.
  const Json preview = create(R"({"sentence":"draft follow-ups","preview":true})");
  EXPECT_EQ(preview.find("preview")->as_bool(), true);
  EXPECT_EQ(preview.find("id"), nullptr);
  const Json* card = preview.find("card");
  ASSERT_NE(card, nullptr);
  for (const char* language : {"en", "ro"}) {
    const Json* one = card->find(language);
    ASSERT_NE(one, nullptr) << language;
    std::vector<std::string> keys;
    for (const auto& [k, v] : one->as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"asks_first", "does_alone", "never", "summary"}));
  }
  // Neither the store nor the ledger may know of a preview.
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  EXPECT_TRUE(testing::ledger_bodies(home_.path(), "pass").empty());

  // The string "true" is not the value true, so this request makes a real pass.
  const Json created = create(R"({"sentence":"draft follow-ups","preview":"true"})");
  EXPECT_EQ(created.find("preview"), nullptr);
  EXPECT_THAT(member(created, "id"), ::testing::MatchesRegex("pass-[0-9]+-[0-9a-f]{8}"));
  EXPECT_TRUE(std::filesystem::exists(store_path()));
  const std::vector<Json> entries = created_entries();
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries[0].as_object()) keys.push_back(k);
  // The full list of members is pinned, in sorted order; the owner's sentence is not among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "created", "dial", "event", "expires_at", "pack", "pass_id",
                                            "store_seq", "summary_en", "summary_ro"}));
  // The request named no agent, and claude-code is the default.
  EXPECT_EQ(member(entries[0], "agent_id"), "claude-code");
  // The ledger keeps the same summary that the owner was shown on the card.
  EXPECT_EQ(member(entries[0], "summary_en"),
            member(*created.find("card")->find("en"), "summary"));
}

TEST_F(PassRoutesServiceTest, FirstPassStoresDraftAndLaterOnesKeepTheDial) {
  // The list already reports draft while nothing is stored; the first pass then writes that dial
  // down.
  EXPECT_EQ(member(list(), "dial"), "draft");
  create(R"({"sentence":"draft follow-ups"})");
  // Reads the store from disk with the owner's public key instead of asking the service, so this
  // checks what was really saved and signed.
  const PassStore first = load_pass_store(home_.path(), test_owner_key().public_key_hex());
  ASSERT_TRUE(first.file.dial.has_value());
  EXPECT_THAT(first.file.dial->payload, ::testing::HasSubstr(R"("dial":"draft")"));

  const HttpReply dial = post("/v1/dial", R"({"dial":"watch"})");
  EXPECT_EQ(dial.status, 200);
  EXPECT_EQ(dial.body, R"({"ok":true})");
  // A second pass must not put the dial back to draft; the ledger entry, the list and the store
  // are all asked for watch.
  create(R"({"sentence":"draft follow-ups"})");
  EXPECT_EQ(member(created_entries().back(), "dial"), "watch");
  EXPECT_EQ(member(list(), "dial"), "watch");
  EXPECT_EQ(load_pass_store(home_.path(), test_owner_key().public_key_hex()).dial, Dial::Watch);
}

TEST_F(PassRoutesServiceTest, DialAndRevocationErrorsAndTheList) {
  // An unknown word, a wrong capital and a missing member are refused alike, so the dial's words
  // are matched exactly.
  for (const char* body : {R"({"dial":"autopilot"})", R"({"dial":"Draft"})", R"({})"}) {
    const HttpReply reply = post("/v1/dial", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_EQ(reply.body, R"({"error":"bad_dial"})") << body;
  }
  // The id has the right form but belongs to no pass.
  const HttpReply unknown = post("/v1/pass/revoke", R"({"id":"pass-1-00000000"})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body, R"({"error":"unknown"})");

  const std::string id = member(create(R"({"sentence":"draft follow-ups","agent_id":"openclaw"})"), "id");
  // Copied on purpose: list() returns a temporary, and a pointer into it would dangle once the
  // statement ends.
  Json passes = *list().find("passes");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(member(passes.as_array()[0], "status"), "active");
  EXPECT_EQ(member(passes.as_array()[0], "agent_id"), "openclaw");

  const HttpReply revoked = post("/v1/pass/revoke", R"({"id":)" + json_string(id) + "}");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"ok":true})");
  const Json after = list();
  // A revoked pass stays in the list with its new status instead of disappearing.
  EXPECT_EQ(member(after.find("passes")->as_array()[0], "status"), "revoked");
  EXPECT_EQ(after.find("can_sign")->as_bool(), true);
  EXPECT_EQ(after.find("tampered")->as_bool(), false);
}

TEST_F(PassRoutesServiceTest, WithoutTheOwnerKeyNothingIsSigned) {
  // Made while the key is still there, so that the later revocation names a real pass and can fail
  // for the missing key alone.
  const std::string id = member(create(R"({"sentence":"draft follow-ups"})"), "id");
  std::filesystem::remove(home_.path() / "owner.key");
  // The service is told to reload after the key file is gone, and the checks below rely on it
  // having noticed.
  ASSERT_EQ(post("/v1/reload", "{}").status, 200);
  const struct {
    const char* path;
    std::string body;
  } calls[] = {
      {"/v1/pass/create", R"({"sentence":"draft follow-ups"})"},
      {"/v1/dial", R"({"dial":"watch"})"},
      {"/v1/pass/revoke", R"({"id":)" + json_string(id) + "}"},
  };
  for (const auto& c : calls) {
    const HttpReply reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, 422) << c.path;
    EXPECT_EQ(reply.body, R"({"error":"no_owner_key"})") << c.path;
  }
  // Reading still works without the key; the list just says that it cannot sign.
  EXPECT_EQ(list().find("can_sign")->as_bool(), false);
  EXPECT_EQ(created_entries().size(), 1u);
}

TEST_F(PassRoutesServiceTest, NonOwnersAreRefused) {
  for (const char* path : {"/v1/pass/create", "/v1/pass/revoke", "/v1/dial"}) {
    // From the owner this body would get 422 at the dial route, as it has no dial. The 403 shows
    // that the caller is judged before the body.
    const HttpReply reply = service_->post(path, R"({"sentence":"draft follow-ups"})", service_->connector_token());
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(reply.body, R"({"error":"owner_only"})") << path;
  }
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST_F(PassRoutesServiceTest, ARoutePassLetsAConnectorThroughUntilRevoked) {
  // The call names its agent and, under "pass", the service, operation and kind of action it wants
  // covered.
  const std::string pre = std::string(R"({"connector":"mcp","agent":")") + std::string(kAgent) +
                          R"(","session_id":"s-1","hook_event_name":"PreToolUse",)"
                          R"("tool_name":"mcp__gmail__create_draft","tool_input":{"subject":"hello"},)"
                          R"("pass":{"service":"gmail","op":"draft.create","action":"write"}})";
  // Sends the identical call each time, so a changed outcome can only come from the pass made or
  // revoked in between.
  const auto outcome = [&]() {
    const HttpReply reply = post("/v1/hook/pre", pre);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json body = parse_json(reply.body).value_or(Json());
    return member(body, "outcome") + " " + member(body, "reason");
  };
  // The rules allow writing, yet the connector is refused: without a pass the rule alone does not
  // let it through.
  EXPECT_EQ(outcome(), "deny PassDeny");

  const Json created = create(R"({"sentence":"draft follow-ups","agent_id":)" + json_string(kAgent) + "}");
  EXPECT_EQ(outcome(), "allow RuleAllow");
  // The decision records which pass it relied on.
  EXPECT_EQ(member(testing::ledger_bodies(home_.path(), "decision").back(), "pass"), member(created, "id"));

  ASSERT_EQ(post("/v1/pass/revoke", R"({"id":)" + json_string(member(created, "id")) + "}").status, 200);
  // The revocation counts from the very next call, with no reload or restart.
  EXPECT_EQ(outcome(), "deny PassDeny");
}

}  // namespace
}  // namespace korva
