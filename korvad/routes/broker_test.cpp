// The owner's broker routes on a broker state of their own: a real vault
// in a temporary folder, the crypto policy file, the connections and their
// stand-in keys, and saved copies signed with the test owner key.

#include "korvad/routes/broker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/broker/copies/copy_store.hpp"
#include "core/broker/exchanges/crypto_policy.hpp"
#include "core/broker/services/key_vault.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/signed_records.hpp"
#include "core/platform/clock.hpp"
#include "core/policy/spend.hpp"
#include "korvad/routes/api.hpp"
#include "korvad/routes/phone.hpp"
#include "korvad/service_context.hpp"
#include "testing/broker_state_fixture.hpp"
#include "testing/data_folder_builder.hpp"

namespace korva {
namespace {

using korva::testing::test_owner_key;

// GoogleTest builds a new object of this class for each test, so every test starts with its own
// fixture state. Within one test the calls share that state, which lets a later call see what an
// earlier one changed.
class BrokerRoutesTest : public ::testing::Test {
 protected:
  // The copy store is opened with the test owner's public key, the counterpart of the key that
  // CopiesListAndUndo signs with; a store opened with another key would not accept that test's
  // good copy. The folder path must be set first, since the store and the handle are both built
  // from it.
  BrokerRoutesTest() {
    data_ = fixture_.dir / "data";
    fixture_.state->copies = std::shared_ptr<CopyStore>(open_copy_store(data_, test_owner_key().public_key_hex()));
    handle_ = BrokerHandle{fixture_.state->copies, fixture_.state, 4443, data_ / "broker-ca.pem", data_};
  }

  ApiReply call(std::string_view method, std::string_view target, std::string_view body = "") {
    return serve(&handle_, method, target, body);
  }
  // One owner's call through the route table, with `broker` as the running
  // broker (none for null).
  static ApiReply serve(const BrokerHandle* broker, std::string_view method, std::string_view target,
                        std::string_view body) {
    // The context is new for each call, so whatever lasts between calls lives in the broker state
    // that the handle points to. With a null broker the context's broker is left unset, which is
    // how a test gets the broker_not_enabled reply.
    ServiceContext context;
    if (broker != nullptr) context.background.broker = *broker;
    return serve_call(context, false, method, target, body, std::nullopt, CallSetting{unix_now(), 0, kPairWait, 0});
  }
  // Joins the status and the body as sent, for example `404 {"error":"not_found"}`, so one
  // comparison checks both.
  std::string text(std::string_view method, std::string_view target, std::string_view body = "") {
    const ApiReply reply = call(method, target, body);
    return std::to_string(reply.status) + " " + wire_reply(reply).body;
  }
  std::size_t standins() {
    std::lock_guard lock(fixture_.state->standins.mutex);
    return fixture_.state->standins.entries.size();
  }

  // Declared first, so it is built before and destroyed after the path and the handle made from
  // it. The handle therefore lets go of its references to the state before the fixture is torn
  // down.
  korva::testing::BrokerStateFixture fixture_;
  std::filesystem::path data_;
  BrokerHandle handle_;
};

// Without a broker, a served path, an unserved path and a path asked with the wrong method give
// the same reply. With one running, a wrong method on a served path answers 404 just like an
// unserved path, with no separate reply for the method.
TEST_F(BrokerRoutesTest, BrokerOffComesBeforeNotFound) {
  for (const char* target : {"/v1/broker/status", "/v1/broker/nothing", "/v1/broker/connect"}) {
    EXPECT_EQ(wire_reply(serve(nullptr, "GET", target, "")).body, R"({"error":"broker_not_enabled"})");
  }
  EXPECT_EQ(text("GET", "/v1/broker/nothing"), R"(404 {"error":"not_found"})");
  EXPECT_EQ(text("GET", "/v1/broker/crypto-policy"), R"(404 {"error":"not_found"})");
  EXPECT_EQ(text("POST", "/v1/broker/status"), R"(404 {"error":"not_found"})");
  EXPECT_EQ(text("DELETE", "/v1/broker/connect"), R"(404 {"error":"not_found"})");
}

// The rows share one broker state, so each refusal must leave nothing behind; the checks after the
// loop depend on that.
TEST_F(BrokerRoutesTest, MissingMembersAndBadValues) {
  struct Case {
    std::string target;
    std::string body;
    std::string reply;
  };
  // Near misses that pin where each check draws its line. A price of "5" counts as missing because
  // it is a string, while 0 and -3.5 are numbers and get the range message. Stripe is refused by
  // connect but known to standin, and docs the other way round. The well-formed crypto-loss row
  // answers 500 because no loss ledger has been set in this test; PricesAndLosses sets one before
  // the same call succeeds.
  const std::vector<Case> cases = {
      {"/v1/broker/crypto-policy", "[1]", R"(400 {"error":"bad policy"})"},
      {"/v1/broker/crypto-policy", "not json", R"(400 {"error":"bad policy"})"},
      {"/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"x"})", R"(400 {"error":"exchange, pair, price needed"})"},
      {"/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"x","price":"5"})",
       R"(400 {"error":"exchange, pair, price needed"})"},
      {"/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"x","price":0})",
       R"(400 {"error":"price must be a number above 0"})"},
      {"/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"x","price":-3.5})",
       R"(400 {"error":"price must be a number above 0"})"},
      {"/v1/broker/crypto-loss", R"({"exchange":"kraken","cents":1.5})", R"(400 {"error":"exchange and cents needed"})"},
      {"/v1/broker/crypto-loss", R"({"exchange":"kraken","cents":100})", R"(500 {"ok":false})"},
      {"/v1/broker/connect", R"({"service":"gmail","secret":"s"})",
       R"(400 {"error":"service, secret and agent_name needed"})"},
      {"/v1/broker/connect", R"({"service":"stripe","secret":"s","agent_name":"a"})", R"(400 {"error":"no_profile"})"},
      {"/v1/broker/connect", R"({"service":"gmail","secret":"s","agent_name":")" + std::string(33, 'a') + "\"}",
       R"(400 {"error":"bad_agent_name"})"},
      {"/v1/broker/connect", R"({"service":"gmail","secret":"s","agent_name":"Writer"})",
       R"(400 {"error":"bad_agent_name"})"},
      {"/v1/broker/connect", R"({"service":"gmail","secret":"s","agent_name":"my_writer"})",
       R"(400 {"error":"bad_agent_name"})"},
      {"/v1/broker/connect", R"({"service":"gmail","secret":"s","agent_name":""})", R"(400 {"error":"bad_agent_name"})"},
      {"/v1/broker/undo", R"({"copy_id":5})", R"(400 {"error":"copy_id needed"})"},
      {"/v1/broker/undo", R"({"copy_id":"nope"})", R"(404 {"error":"unknown_copy"})"},
      {"/v1/broker/disconnect", "{}", R"(400 {"error":"connection_id needed"})"},
      {"/v1/broker/disconnect", R"({"connection_id":"aaaaaaaaaaaa"})", R"(404 {"error":"unknown_connection"})"},
      {"/v1/broker/standin", R"({"service":"stripe"})", R"(400 {"error":"service and secret needed"})"},
      {"/v1/broker/standin", R"({"service":"docs","secret":"s"})", R"(400 {"error":"unknown service"})"},
      {"/v1/broker/standin", R"({"service":"nowhere","secret":"s"})", R"(400 {"error":"unknown service"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text("POST", c.target, c.body), c.reply) << c.target << " " << c.body;
  EXPECT_EQ(standins(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_ / "crypto.json"));
}

// 31 letters and a hyphen make 32 characters, the longest name taken; the table above shows 33
// refused. A hyphen may also come last.
TEST_F(BrokerRoutesTest, AgentNamesAtTheLimitAreTaken) {
  const ApiReply reply = call("POST", "/v1/broker/connect",
                              R"({"service":"docs","secret":"s","agent_name":")" + std::string(31, 'a') + "-\"}");
  ASSERT_EQ(reply.status, 200) << wire_reply(reply).body;
  EXPECT_EQ(json_str_ref(reply.body, "agent_id"), "mcp:connect-" + std::string(31, 'a') + "-");
}

// Follows one connection from the reply that creates it, through the vault and the list, to its
// removal, and checks that disconnecting clears each place it was recorded.
TEST_F(BrokerRoutesTest, ConnectAndDisconnect) {
  // Longer than the 80 characters that are kept, so the list further down must show 80 of these 90
  // letters. An overlong label is shortened, not refused.
  const std::string label(90, 'L');
  const ApiReply made = call("POST", "/v1/broker/connect",
                             R"({"service":"gmail","secret":"mail-secret-xyz","agent_name":"writer-2","account_label":")" +
                                 label + "\"}");
  ASSERT_EQ(made.status, 200);
  const std::string id(json_str_ref(made.body, "connection_id"));
  const std::string standin(json_str_ref(made.body, "standin"));
  EXPECT_EQ(id.size(), 12u);
  EXPECT_TRUE(standin.starts_with("korva-standin-"));
  EXPECT_EQ(json_str_ref(made.body, "endpoint"), "https://127.0.0.1:4443/gmail");
  EXPECT_EQ(json_str_ref(made.body, "ca"), (data_ / "broker-ca.pem").string());
  EXPECT_EQ(wire_reply(made).body.find("mail-secret-xyz"), std::string::npos);
  {
    // The block ends the lock before the next route call. Disconnect has to reach this same vault
    // to remove the key, so holding the mutex across it could block the test.
    std::lock_guard lock(fixture_.state->vault.mutex);
    EXPECT_EQ(fixture_.state->vault.vault->get("connect-" + id), "mail-secret-xyz");
  }
  EXPECT_EQ(text("GET", "/v1/broker/connections"),
            R"(200 {"connections":[{"agent_id":"mcp:connect-writer-2","id":")" + id +
                R"(","label":")" + std::string(80, 'L') + R"(","service":"gmail"}]})");
  // Marks a document as owned by the connection, so the test can see that disconnecting forgets
  // the ownership too.
  fixture_.state->owned.add(id, "d1");

  EXPECT_EQ(text("POST", "/v1/broker/disconnect", R"({"connection_id":")" + id + "\"}"),
            R"(200 {"ok":true,"stopped":1})");
  EXPECT_EQ(standins(), 0u);
  EXPECT_FALSE(fixture_.state->owned.is_owned(id, "d1"));
  {
    std::lock_guard lock(fixture_.state->vault.mutex);
    EXPECT_FALSE(fixture_.state->vault.vault->get("connect-" + id));
  }
  EXPECT_EQ(text("GET", "/v1/broker/connections"), R"(200 {"connections":[]})");
  // A second disconnect is not a quiet success: the id was forgotten with the connection and is
  // now unknown.
  EXPECT_EQ(text("POST", "/v1/broker/disconnect", R"({"connection_id":")" + id + "\"}"),
            R"(404 {"error":"unknown_connection"})");
}

TEST_F(BrokerRoutesTest, DisconnectAfterAStopStopsNothingMore) {
  const ApiReply made = call("POST", "/v1/broker/connect", R"({"service":"docs","secret":"s","agent_name":"w"})");
  const std::string id(json_str_ref(made.body, "connection_id"));
  {
    // What the stop does to the maps.
    std::lock_guard links(fixture_.state->links.mutex);
    // Both mutexes are held at once, links first. Code that takes both should keep one order,
    // since two threads taking them in opposite orders can deadlock. In this block the local name
    // also hides the fixture's standins() method.
    std::lock_guard standins(fixture_.state->standins.mutex);
    fixture_.state->standins.entries.clear();
  }
  EXPECT_NE(text("GET", "/v1/broker/status").find(R"("standins":0)"), std::string::npos);
  EXPECT_NE(text("GET", "/v1/broker/connections").find(id), std::string::npos);
  EXPECT_EQ(text("POST", "/v1/broker/disconnect", R"({"connection_id":")" + id + "\"}"),
            R"(200 {"ok":true,"stopped":0})");
}

TEST_F(BrokerRoutesTest, StandinStoresTheMainKey) {
  const ApiReply first = call("POST", "/v1/broker/standin", R"({"service":"stripe","secret":"sk_1"})");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(json_str_ref(first.body, "service"), "stripe");
  const ApiReply second = call("POST", "/v1/broker/standin", R"({"service":"stripe","secret":"sk_2"})");
  EXPECT_NE(json_str_ref(first.body, "standin"), json_str_ref(second.body, "standin"));
  EXPECT_EQ(standins(), 2u);
  {
    std::lock_guard lock(fixture_.state->vault.mutex);
    EXPECT_EQ(fixture_.state->vault.vault->get("stripe-main"), "sk_2");
  }
  // An exchange profile id is a service too.
  EXPECT_EQ(call("POST", "/v1/broker/standin", R"({"service":"kraken","secret":"k"})").status, 200);
}

// Checks that the policy file and the policy in memory move together: both change on success, and
// memory keeps its old value when the write fails.
TEST_F(BrokerRoutesTest, CryptoPolicyIsWrittenThenUsed) {
  EXPECT_EQ(text("POST", "/v1/broker/crypto-policy", R"({"pairs":["BTCUSD"],"max_order_cents":5000,"other":1})"),
            R"(200 {"note":"the loss cap applies after the next restart","ok":true})");
  // The whole text is compared, so member order, indentation and the missing final newline all
  // count. The unknown member `other` is dropped, and members that were not given are written out
  // as null or an empty list.
  EXPECT_EQ(korva::testing::read_file(data_ / "crypto.json"),
            "{\n  \"pairs\": [\n    \"BTCUSD\"\n  ],\n  \"max_order_cents\": 5000,\n  \"band_percent\": null,\n"
            "  \"daily_loss_cap_cents\": null,\n  \"demo\": []\n}");
  {
    // The order limit is in force at once, without a restart; the note in the reply speaks only of
    // the loss cap.
    std::lock_guard lock(fixture_.state->orders.policy_mutex);
    EXPECT_EQ(fixture_.state->orders.policy.max_order_cents, 5000);
  }
  // The array form is read as well.
  EXPECT_EQ(call("POST", "/v1/broker/crypto-policy", R"([["ETHUSD"],null,2.5,100,[]])").status, 200);
  {
    std::lock_guard lock(fixture_.state->orders.policy_mutex);
    EXPECT_EQ(fixture_.state->orders.policy.pairs, std::vector<std::string>{"ETHUSD"});
  }

  // A file that cannot be written leaves the old policy in force.
  std::filesystem::remove_all(data_);
  // With the data folder gone the write must fail. The old pair, ETHUSD, has to survive, which it
  // would not if the policy in memory were replaced before the file was written.
  const ApiReply failed = call("POST", "/v1/broker/crypto-policy", R"({"pairs":["XRPUSD"]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(json_str_ref(failed.body, "error").starts_with("crypto.json could not be written: "));
  std::lock_guard lock(fixture_.state->orders.policy_mutex);
  EXPECT_EQ(fixture_.state->orders.policy.pairs, std::vector<std::string>{"ETHUSD"});
}

TEST_F(BrokerRoutesTest, PricesAndLosses) {
  EXPECT_EQ(text("POST", "/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"eth-usd","price":3000})"),
            R"(200 {"ok":true})");
  {
    std::lock_guard lock(fixture_.state->orders.prices_mutex);
    // The price was posted for `eth-usd` but is found under ETHUSD, so the route brings the pair
    // to one spelling before storing it. A missing key makes at() throw, which fails the test.
    EXPECT_EQ(fixture_.state->orders.prices.at(market_price_key("kraken", "ETHUSD")), 3000.0);
  }
  auto ledger = open_spend_ledger(data_ / "losses.db");
  ASSERT_TRUE(ledger.has_value());
  // The ledger must be in place before the first loss is posted; without one the route answers 500
  // even for a good amount.
  fixture_.state->orders.losses = std::move(*ledger);
  EXPECT_EQ(text("POST", "/v1/broker/crypto-loss", R"({"exchange":"kraken","cents":250})"), R"(200 {"ok":true})");
  // -1 is a whole number, so it passes the check that answers 400 and is refused only when the
  // loss is recorded, hence the 500. The total below must stay at 250.
  EXPECT_EQ(text("POST", "/v1/broker/crypto-loss", R"({"exchange":"kraken","cents":-1})"), R"(500 {"ok":false})");
  const auto totals = spend_totals(*fixture_.state->orders.losses, std::time(nullptr), 0);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->spent_today, 250);
}

// Lists one copy that verifies and one that was changed after signing, then tries to undo the good
// one although its connection does not exist.
TEST_F(BrokerRoutesTest, CopiesListAndUndo) {
  SavedCopy copy;
  copy.id = "copy-1";
  copy.conn = "bbbbbbbbbbbb";
  copy.doc_id = "doc-1";
  // Five characters but six bytes in UTF-8. The list must report `chars` as 5, so this text tells
  // a count of characters from a count of bytes.
  copy.text = "héllo";
  copy.text_sha256 = sha256_hex(copy.text);
  copy.ts = 1'767'268'800;
  SignedDoc good = sign_canonical(test_owner_key(), saved_copy_json(copy));
  SignedDoc bad = good;
  // Flips one bit of the payload after signing, so the signature no longer fits. The list still
  // has an entry for this copy, but only as `"ok":false`, with none of its fields repeated.
  bad.payload[bad.payload.size() - 3] ^= 1;
  {
    std::lock_guard lock(fixture_.state->copies->mutex);
    // Puts the documents straight into the store, under its lock, because the changed one could
    // not come from a normal signing.
    fixture_.state->copies->docs = {good, bad};
  }
  EXPECT_EQ(text("GET", "/v1/broker/copies"),
            R"(200 {"copies":[{"chars":5,"conn":"bbbbbbbbbbbb","doc_id":"doc-1","id":"copy-1","ok":true,"ts":1767268800},{"ok":false}]})");
  // The copy's connection is gone, whatever force says.
  for (const char* force : {"", R"(,"force":"true")", R"(,"force":1)", R"(,"force":true)"}) {
    // The empty first variant leaves `force` out altogether; the others give it as a string, a
    // number and a true boolean. All four must end in the same 410.
    const ApiReply reply = call("POST", "/v1/broker/undo", std::string(R"({"copy_id":"copy-1")") + force + "}");
    EXPECT_EQ(reply.status, 410) << force;
    EXPECT_EQ(json_str_ref(reply.body, "error"), "connection_gone");
  }
}

// A vault that does not read is named in the status, refuses new keys in
// plain words, and is left as found until the person starts a new one,
// which keeps the old file aside and names what must be given again.
TEST_F(BrokerRoutesTest, ABrokenVaultIsNamedRefusesKeysAndIsReplacedOnlyOnRequest) {
  // A vault that reads is the starting point: starting a new one is refused with 409, and the
  // status has no `vault` member at all.
  ASSERT_EQ(call("POST", "/v1/broker/standin", R"({"service":"stripe","secret":"sk_1"})").status, 200);
  EXPECT_EQ(call("POST", "/v1/broker/vault/new").status, 409);
  EXPECT_EQ(call("GET", "/v1/broker/status").body.find("vault"), nullptr);

  const std::filesystem::path vault = data_ / "vault.json";
  // Keeps only the first 20 bytes, too few to read as a vault. The same text is compared later to
  // prove that nothing rewrote the file.
  const std::string damaged = read_file_text(vault).value().substr(0, 20);
  ASSERT_TRUE(write_file_atomic(vault, damaged));
  {
    std::lock_guard lock(fixture_.state->vault.mutex);
    // The file was changed behind the vault object, so it is told to check again before the status
    // is asked. The cast is unchecked and holds only while the fixture's vault is a DpapiVault.
    static_cast<DpapiVault&>(*fixture_.state->vault.vault).check();
  }
  const ApiReply status = call("GET", "/v1/broker/status");
  EXPECT_EQ(json_str_ref(status.body, "vault"), "broken");
  EXPECT_EQ(json_str_ref(status.body, "vault_fault"), "vault.json does not read as a vault");
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/broker/standin", R"({"service":"stripe","secret":"sk_2"})"},
           {"/v1/broker/connect", R"({"service":"gmail","secret":"t","agent_name":"mail"})"}}) {
    SCOPED_TRACE(target);
    const ApiReply refused = call("POST", target, body);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json_str_ref(refused.body, "error"), "vault_broken");
    EXPECT_NE(std::string(json_str_ref(refused.body, "message")).find("vault.json does not read as a vault"),
              std::string::npos);
  }
  EXPECT_EQ(standins(), 1u);
  EXPECT_EQ(read_file_text(vault).value(), damaged);

  // The person starts a new vault. The file read as nothing, so no key can
  // be named; the old one is kept whole.
  const ApiReply fresh = call("POST", "/v1/broker/vault/new");
  ASSERT_EQ(fresh.status, 200) << wire_reply(fresh).body;
  // `set_aside` is a file name relative to the data folder. The damaged bytes must be found there
  // unchanged, and the new vault must take keys again.
  const std::string aside(json_str_ref(fresh.body, "set_aside"));
  EXPECT_TRUE(aside.starts_with("vault.json.old-")) << aside;
  EXPECT_EQ(read_file_text(data_ / aside).value(), damaged);
  EXPECT_EQ(call("GET", "/v1/broker/status").body.find("vault"), nullptr);
  EXPECT_EQ(call("POST", "/v1/broker/standin", R"({"service":"stripe","secret":"sk_3"})").status, 200);

  // Keys sealed under a user key that is gone: the reply names them and the
  // services they were for.
  ASSERT_EQ(call("POST", "/v1/broker/standin", R"({"service":"kraken","secret":"k"})").status, 200);
  // Without this file the stored keys can no longer be opened, but the vault file itself is whole
  // and its entry names can still be read. That is why this reply can list keys where the damaged
  // file could not.
  std::filesystem::remove(fixture_.dir / "keys" / "user-protect.key");
  {
    std::lock_guard lock(fixture_.state->vault.mutex);
    static_cast<DpapiVault&>(*fixture_.state->vault.vault).check();
  }
  const ApiReply again = call("POST", "/v1/broker/vault/new");
  ASSERT_EQ(again.status, 200) << wire_reply(again).body;
  EXPECT_EQ(canonical_json(*again.body.find("keys")), R"(["kraken-main","stripe-main"])");
  // The service is the entry name without its `-main` ending, so `kraken-main` asks for `kraken`
  // again.
  EXPECT_EQ(canonical_json(*again.body.find("give_again")), R"(["kraken","stripe"])");
}

}  // namespace
}  // namespace korva
