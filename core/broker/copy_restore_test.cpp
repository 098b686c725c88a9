/*
 * Checks how a document's text is read, kept in a signed copy, marked with the revision an edit
 * left, and written back. The plain helpers are tested on literal JSON and an in-memory store,
 * while the CopyRestoreTest cases drive take_copy, set_revision_after and restore_copy against a
 * fake document service. That service holds the current text and revision and records requests, so
 * a test can check both what was sent and what the document became. The usual order is set_text,
 * take, set_text again to stand for the agent's edit, then restore_copy.
 */
#include "core/broker/copy_restore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/broker/copies/saved_copy.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/broker_state_fixture.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_docs.hpp"
#include "testing/fake_upstream.hpp"

namespace korva {
namespace {

using testing::BrokerStateFixture;
using testing::FakeDocs;
using testing::FakeUpstream;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::test_owner_key;

constexpr std::string_view kDoc = testing::kFakeDocId;
constexpr std::string_view kConn = "0a1b2c3d4e5f";
constexpr std::string_view kKey = "real-docs-key";

// Each test gets its own broker state with an owner key, an open copy store, one docs connection
// and that connection's key, so changes made by one test do not reach the next.
class CopyRestoreTest : public ::testing::Test {
 protected:
  CopyRestoreTest() : key_(test_owner_key()) {
    state().owner_key = key_;
    // The store checks copies against this public key, so it must come from the same pair as
    // owner_key, which signs them. With another key here every copy would fail its checks.
    state().copies = open_copy_store(folder(), key_.public_key_hex());
    state().connections.by_id[std::string(kConn)] =
        Connection{"docs", "connect-" + std::string(kConn), "work", "mcp:connect-writer"};
    // The key is filed under the name the connection above carries. The two must match, or the
    // connection has no usable key and neither taking nor restoring gets as far as a fetch.
    fixture_.put_key("connect-" + std::string(kConn), kKey);
    fixture_.plain_upstream("docs", docs_.port());
  }

  BrokerState& state() { return *fixture_.state; }
  std::filesystem::path folder() { return fixture_.dir / "data"; }

  std::string take() {
    auto id = take_copy(state(), kConn, kDoc);
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a result that holds an id.
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  // The copy the store holds under the id, checked.
  std::optional<SavedCopy> stored(std::string_view id) {
    // The lock covers the whole walk because docs is shared state. A copy that fails its checks is
    // passed over, so nullopt means either that the id is missing or that its copy no longer
    // verifies.
    std::lock_guard lock(state().copies->mutex);
    for (const SignedDoc& doc : state().copies->docs) {
      auto copy = load_saved_copy(doc, state().copies->owner_pubkey);
      if (copy && copy->id == id) return copy;
    }
    return std::nullopt;
  }

  // The body of the last batch update, canonical.
  std::string last_update() {
    // Canonical text has its members sorted, so the tests can compare whole request bodies as
    // strings whatever order the sender wrote them in. A body that does not parse is returned raw,
    // which makes a mismatch readable.
    const auto updates = docs_.updates();
    if (updates.empty()) return "<none>";
    auto parsed = parse_json(updates.back().body);
    return parsed ? canonical_json(*parsed) : updates.back().body;
  }

  // Declared before fixture_ so that it is destroyed after it: the state points at this server's
  // port and must not outlive it.
  FakeDocs docs_;
  BrokerStateFixture fixture_;
  OwnerKey key_;
};

// One element here holds both a paragraph and a table, and its paragraph text must come first. A
// cell may hold another table, whose text appears at that cell's place. Parts of the wrong type,
// such as content 7 or tableCells given as text, are skipped without losing what follows them, so
// "b1" and "End" are still read.
TEST(DocBodyTextTest, ReadsParagraphsThenTableCellsRecursively) {
  auto doc = parse_json(R"({"body":{"content":[
    {"endIndex":1,"sectionBreak":{}},
    {"paragraph":{"elements":[{"textRun":{"content":"Title\n"}},{"inlineObjectElement":{}},
                              {"textRun":{"content":7}},{"textRun":{"content":"more\n"}}]},
     "table":{"tableRows":[
       {"tableCells":[{"content":[{"paragraph":{"elements":[{"textRun":{"content":"a1\n"}}]}}]},
                      {"content":[{"table":{"tableRows":[{"tableCells":[
                          {"content":[{"paragraph":{"elements":[{"textRun":{"content":"inner\n"}}]}}]}]}]}}]}]},
       {"tableCells":"not a list"},
       {"tableCells":[{"content":[{"paragraph":{"elements":[{"textRun":{"content":"b1\n"}}]}}]}]}]}},
    {"paragraph":{"elements":"nope"}},
    {"paragraph":{"elements":[{"textRun":{"content":"End\n"}}]},"endIndex":40}]}})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc_body_text(*doc), "Title\nmore\na1\ninner\nb1\nEnd\n");
  // A body that is absent, of the wrong type or without a content list reads as empty text and not
  // as an error.
  for (const std::string text : {R"({})", R"({"body":7})", R"({"body":{"content":{}}})", R"([])"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(doc_body_text(*parse_json(text)), "");
  }
}

// The end index decides how much a restore deletes, so it is not converted or rounded: "12" and
// 12.5 both give nothing, as does a missing member or a value that is not an object.
TEST(DocBodyTextTest, EndIndexIsTakenOnlyAsAnInteger) {
  EXPECT_EQ(doc_end_index(*parse_json(R"({"endIndex":12})")), 12);
  EXPECT_EQ(doc_end_index(*parse_json(R"({"endIndex":"12"})")), std::nullopt);
  EXPECT_EQ(doc_end_index(*parse_json(R"({"endIndex":12.5})")), std::nullopt);
  EXPECT_EQ(doc_end_index(*parse_json(R"({"startIndex":1})")), std::nullopt);
  EXPECT_EQ(doc_end_index(*parse_json(R"([12])")), std::nullopt);
}

SavedCopy make_copy(std::string id, std::int64_t ts, std::string text) {
  SavedCopy copy;
  copy.id = std::move(id);
  copy.conn = "0a1b2c3d4e5f";
  copy.doc_id = "d";
  copy.revision_before = "r1";
  copy.ts = ts;
  copy.text = std::move(text);
  // The hash is taken from the text just stored, so the copy is consistent. A test that wants a
  // mismatch changes the text afterwards.
  copy.text_sha256 = sha256_hex(copy.text);
  return copy;
}

// Copies compare by their canonical text.
std::string text_of(const std::optional<SavedCopy>& copy) { return copy ? saved_copy_json(*copy) : "<none>"; }

// A payload may be an object or a list of eight values. Both must give the same copy, which is
// checked by writing each one back as canonical text and comparing it with the first.
TEST(SavedCopyTest, ReadsBothFormsAndNeedsEveryMemberOnce) {
  const SavedCopy copy = make_copy("copy-0011223344556677", 1700000000, "x\n");
  const std::string payload = saved_copy_json(copy);
  EXPECT_EQ(text_of(saved_copy_from_payload(payload)), payload);
  // The list form has no names, so position alone gives the meaning: id, conn, doc_id,
  // revision_before, revision_after, ts, text_sha256, text.
  EXPECT_EQ(text_of(saved_copy_from_payload(R"(["copy-0011223344556677","0a1b2c3d4e5f","d","r1","",1700000000,")" +
                                            sha256_hex("x\n") + R"(","x\n"])")),
            payload);
  // Cutting the closing brace lets another member be appended. An unknown member is accepted but
  // does not survive into the copy, so the rewritten text equals the original payload.
  EXPECT_EQ(text_of(saved_copy_from_payload(payload.substr(0, payload.size() - 1) + R"(,"extra":1})")), payload);

  const std::string strip_last = payload.substr(0, payload.size() - 1);
  // Nothing is filled in or converted for a damaged payload. A repeated ts is refused even though
  // both values are integers, because it would be unclear which one counts.
  const std::string refused[] = {
      strip_last + R"(,"ts":5})",                                    // a member given twice
      R"({"conn":"c","doc_id":"d","id":"i","revision_after":"","revision_before":"","text":"","ts":1})",  // no hash
      R"({"conn":"c","doc_id":"d","id":"i","revision_after":"","revision_before":"","text":"","text_sha256":"",)"
      R"("ts":"1"})",                                                // ts as text
      R"(["i","c","d","","",1,""])",                                 // seven values
      "not json",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_of(saved_copy_from_payload(text)), "<none>");
  }
}

// The store keeps at most 200 copies, oldest first. Adding copy-0 to copy-200 makes 201, so copy-0
// goes, leaving copy-1 at the front and copy-200 at the back.
TEST(SavedCopyTest, TheTwoHundredAndFirstCopyDropsTheOldest) {
  const OwnerKey key = test_owner_key();
  CopyStore store;
  store.owner_pubkey = key.public_key_hex();
  for (int i = 0; i < 201; ++i) {
    append_saved_copy(store, sign_saved_copy(key, make_copy("copy-" + std::to_string(i), i, "")));
    // The limit holds after each append, not just at the end: at i = 199 the size reaches 200, and
    // at i = 200 it stays there.
    ASSERT_EQ(store.docs.size(), std::min(i + 1, 200));
  }
  EXPECT_EQ(load_saved_copy(store.docs.front(), store.owner_pubkey)->id, "copy-1");
  EXPECT_EQ(load_saved_copy(store.docs.back(), store.owner_pubkey)->id, "copy-200");
}

TEST_F(CopyRestoreTest, ACopyHoldsTheSignedTextAndSurvivesInItsFile) {
  docs_.set_text("Hello\nworld\n");
  const std::string id = take();
  EXPECT_TRUE(id.starts_with("copy-"));
  // Five characters of "copy-" and sixteen lower-case hex digits make 21. The next check starts at
  // offset 5 to skip the prefix.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  auto copy = stored(id);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->conn, kConn);
  EXPECT_EQ(copy->doc_id, kDoc);
  EXPECT_EQ(copy->revision_before, docs_.revision());
  // No edit has been reported yet, so there is no later revision to record.
  EXPECT_EQ(copy->revision_after, "");
  EXPECT_EQ(copy->text, "Hello\nworld\n");
  // The timestamp is in seconds, and the margin of 5 allows for time passing between taking the
  // copy and this check.
  EXPECT_NEAR(static_cast<double>(copy->ts), static_cast<double>(::time(nullptr)), 5);
  // The document was read with the connection's real key.
  ASSERT_EQ(docs_.requests().size(), 1u);
  EXPECT_EQ(docs_.requests()[0].header("authorization"), "Bearer " + std::string(kKey));

  // The file is the store: opened again, it restores.
  struct stat info{};
  ASSERT_EQ(::stat((folder() / "copies.json").c_str(), &info), 0);
  // The file holds document text, so only its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Replacing the store drops the copies held in memory, so the restore below can only work from
  // what take_copy wrote to disk.
  state().copies = open_copy_store(folder(), key_.public_key_hex());
  docs_.set_text("Agent wrote this\n");
  const RestoreResult result = restore_copy(state(), id, false);
  EXPECT_EQ(result.outcome, RestoreOutcome::Restored);
  EXPECT_TRUE(result.restored_exactly);
  EXPECT_EQ(result.doc_id, kDoc);
  EXPECT_EQ(docs_.text(), "Hello\nworld\n");
}

TEST_F(CopyRestoreTest, TableCellTextIsPartOfTheCopy) {
  // This body is given as raw JSON because set_text offers no way to place a table. The table's
  // cell text must land between the paragraphs around it.
  docs_.set_content(*parse_json(R"([{"endIndex":1,"sectionBreak":{}},
    {"endIndex":8,"paragraph":{"elements":[{"textRun":{"content":"Intro\n"}}]}},
    {"endIndex":20,"table":{"tableRows":[{"tableCells":[
       {"content":[{"paragraph":{"elements":[{"textRun":{"content":"cell\n"}}]}}]}]}]}},
    {"endIndex":21,"paragraph":{"elements":[{"textRun":{"content":"\n"}}]}}])"));
  const std::string id = take();
  EXPECT_EQ(stored(id)->text, "Intro\ncell\n\n");
}

// Body text starts at index 1 and a range's end is exclusive. In "xyz\n" the letters take indexes
// 1 to 3 and the newline 4, so deleting 1 to 4 leaves the newline in place. The copy's own final
// newline is dropped before inserting, or the document would end with two. A delete or insert that
// would be empty is left out, and with both empty the update is still sent with an empty list.
TEST_F(CopyRestoreTest, TheRequestListLeavesTheFinalNewlineAndSkipsEmptyParts) {
  const struct {
    std::string name;
    std::string copy_text;
    std::string doc_text;
    std::string requests;
  } cases[] = {
      {"both empty", "\n", "\n", "[]"},
      {"only insert", "abc\n", "\n", R"([{"insertText":{"location":{"index":1},"text":"abc"}}])"},
      {"only delete", "\n", "xyz\n", R"([{"deleteContentRange":{"range":{"endIndex":4,"startIndex":1}}}])"},
      {"both", "abc\n", "xy\n",
       R"([{"deleteContentRange":{"range":{"endIndex":3,"startIndex":1}}},)"
       R"({"insertText":{"location":{"index":1},"text":"abc"}}])"},
      {"no final newline in the copy", "abc", "xy\n",
       R"([{"deleteContentRange":{"range":{"endIndex":3,"startIndex":1}}},)"
       R"({"insertText":{"location":{"index":1},"text":"abc"}}])"},
      {"only the last newline goes", "a\n\n", "\n", R"([{"insertText":{"location":{"index":1},"text":"a\n"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docs_.set_text(c.copy_text);
    const std::string id = take();
    docs_.set_text(c.doc_text);
    const RestoreResult result = restore_copy(state(), id, false);
    EXPECT_EQ(result.outcome, RestoreOutcome::Restored);
    // Revisions read "rev-" and a number, and the successful write has already raised it by one.
    // The request must therefore name the previous number, which is the revision restore_copy
    // fetched.
    const std::string revision = "rev-" + std::to_string(std::stoi(docs_.revision().substr(4)) - 1);
    EXPECT_EQ(last_update(), R"({"requests":)" + c.requests + R"(,"writeControl":{"requiredRevisionId":")" +
                                 revision + R"("}})");
    // A copy without its final newline comes back with the document's.
    EXPECT_EQ(result.restored_exactly, c.copy_text.ends_with('\n'));
  }
}

TEST_F(CopyRestoreTest, TheRevisionTestGuardsLaterWorkUnlessForced) {
  docs_.set_text("before\n");
  const std::string id = take();
  // The agent's edit; its reply names the new revision.
  docs_.set_text("agent\n");
  // The reply names the revision as text, so it is recorded straight from there.
  set_revision_after(state(), id, R"({"writeControl":{"requiredRevisionId":")" + docs_.revision() + "\"}}", kKey);
  EXPECT_EQ(stored(id)->revision_after, docs_.revision());

  // The person's own later work is not overwritten...
  docs_.set_text("person\n");
  // The recorded revision belongs to "agent\n", but the document has since moved on, so the two
  // differ and the restore stops before any write.
  EXPECT_EQ(restore_copy(state(), id, false).outcome, RestoreOutcome::ChangedSince);
  EXPECT_TRUE(docs_.updates().empty());
  EXPECT_EQ(docs_.text(), "person\n");

  // ...unless forced; the write still names the revision just read.
  const std::string current = docs_.revision();
  // Force skips only the comparison with the recorded revision. The write still requires the
  // revision just fetched, so a change made between the fetch and the write would be refused and
  // not overwritten.
  const RestoreResult forced = restore_copy(state(), id, true);
  EXPECT_EQ(forced.outcome, RestoreOutcome::Restored);
  EXPECT_NE(last_update().find(R"("writeControl":{"requiredRevisionId":")" + current + "\"}"), std::string::npos);
  EXPECT_EQ(docs_.text(), "before\n");

  // Right after the agent's edit, no force is needed.
  const std::string second = take();
  docs_.set_text("agent again\n");
  // An empty reply names no revision, so the document is fetched again, and the result must be the
  // same as if the reply had named it.
  set_revision_after(state(), second, "{}", kKey);
  EXPECT_EQ(stored(second)->revision_after, docs_.revision());
  EXPECT_EQ(restore_copy(state(), second, false).outcome, RestoreOutcome::Restored);
}

// An empty revision_after gives nothing to compare with, so even two later changes do not hold the
// restore back without force.
TEST_F(CopyRestoreTest, ACopyWithoutARevisionAfterRestoresWithoutTheTest) {
  docs_.set_text("before\n");
  const std::string id = take();
  docs_.set_text("changed twice\n");
  docs_.set_text("changed three times\n");
  EXPECT_EQ(restore_copy(state(), id, false).outcome, RestoreOutcome::Restored);
  EXPECT_EQ(docs_.text(), "before\n");
}

TEST_F(CopyRestoreTest, SetRevisionAfterReadsTheDocumentWithTheEditsKey) {
  docs_.set_text("before\n");
  const std::string id = take();
  docs_.set_text("after\n");
  // The revision is a number here, not text, so it is ignored and the document is fetched instead.
  // The key differs from the connection's stored one, which shows that the argument is what gets
  // sent.
  set_revision_after(state(), id, R"({"writeControl":{"requiredRevisionId":5}})", "the-edits-key");
  EXPECT_EQ(stored(id)->revision_after, docs_.revision());
  EXPECT_EQ(docs_.requests().back().header("authorization"), "Bearer the-edits-key");
  // The re-signed copy replaced the old one in its place and in the file.
  EXPECT_EQ(state().copies->docs.size(), 1u);
  // Opening the folder a second time reads the file alone, which shows the re-signed copy was
  // saved and did not just change in memory.
  auto reopened = open_copy_store(folder(), key_.public_key_hex());
  ASSERT_EQ(reopened->docs.size(), 1u);
  EXPECT_EQ(load_saved_copy(reopened->docs[0], key_.public_key_hex())->revision_after, docs_.revision());

  // A failed fetch leaves the empty text.
  const std::string second = take();
  // The failure starts only after take, because taking a copy needs a working fetch. With an
  // unreadable reply and a failed fetch there is no source left for the revision.
  docs_.fail_with(500);
  set_revision_after(state(), second, "not json", kKey);
  EXPECT_EQ(stored(second)->revision_after, "");
}

// Each case breaks one thing in an otherwise good copy, so each check has to catch its own fault.
// The copy must be refused before the service is contacted.
TEST_F(CopyRestoreTest, ACopyChangedOnDiskIsNeverWrittenBack) {
  docs_.set_text("secret plan\n");
  const std::string id = take();
  const SignedDoc original = state().copies->docs[0];
  const OwnerKey other = test_owner_key(0x43);
  SavedCopy copy = *load_saved_copy(original, key_.public_key_hex());

  std::vector<std::pair<std::string, SignedDoc>> cases;
  SignedDoc byte = original;
  // One changed letter in the payload is enough, since the signature was made over the old bytes.
  byte.payload[byte.payload.find("secret")] = 'S';
  cases.emplace_back("a payload byte", byte);
  // This signature is valid for its own key, but that key is not the owner's.
  cases.emplace_back("another key", sign_saved_copy(other, copy));
  SignedDoc other_pubkey = original;
  other_pubkey.pubkey = other.public_key_hex();
  cases.emplace_back("another pubkey only", other_pubkey);
  SavedCopy wrong_hash = copy;
  wrong_hash.text = "evil\n";
  // Signed with the owner's key, so the signature holds and only the comparison of text and
  // text_sha256 can refuse it.
  cases.emplace_back("text that does not match its hash", sign_saved_copy(key_, wrong_hash));
  SignedDoc upper = original;
  // Upper-case hex spells the same key, yet the pubkey must match the owner's character for
  // character.
  for (char& c : upper.pubkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cases.emplace_back("the pubkey in upper case", upper);

  for (const auto& [name, envelope] : cases) {
    SCOPED_TRACE(name);
    state().copies->docs = {envelope};
    // Force is set to show that it does not get round the checks on the copy.
    EXPECT_EQ(restore_copy(state(), id, true).outcome, RestoreOutcome::CopyTampered);
  }
  EXPECT_TRUE(docs_.updates().empty());
  // The single request is the fetch made by take, so no refused copy led to another.
  EXPECT_EQ(docs_.requests().size(), 1u);
}

TEST_F(CopyRestoreTest, EveryOtherOutcomeAndItsReply) {
  docs_.set_text("text\n");
  const std::string id = take();
  EXPECT_EQ(restore_copy(state(), "copy-ffffffffffffffff", false).outcome, RestoreOutcome::UnknownCopy);

  docs_.fail_with(500);
  EXPECT_EQ(restore_copy(state(), id, false).outcome, RestoreOutcome::ProviderFailed);
  docs_.fail_with(0);

  // The document arrives, but neither element has an integer endIndex, so the range to delete
  // cannot be worked out. That counts as the provider's failure, not as a failed write.
  docs_.set_content(*parse_json(R"([{"endIndex":"9"},{"paragraph":{}}])"));
  EXPECT_EQ(restore_copy(state(), id, false).outcome, RestoreOutcome::ProviderFailed);
  docs_.set_content(Json());

  // The service refuses the write: the document is left as it is.
  fixture_.plain_upstream("docs", docs_.port());
  {
    // Reads succeed and only the POST is refused, which separates RestoreFailed from
    // ProviderFailed. The upstream is pointed back at docs_ before this server goes out of scope,
    // so the state does not keep a dead port.
    FakeUpstream refusing;
    refusing.set_responder([&](const RecordedRequest& request) {
      if (request.method == "POST") return ScriptedReply{400, {}, "{}"};
      return ScriptedReply{200, {}, R"({"revisionId":"r","body":{"content":[{"endIndex":6}]}})"};
    });
    fixture_.plain_upstream("docs", refusing.port());
    EXPECT_EQ(restore_copy(state(), id, false).outcome, RestoreOutcome::RestoreFailed);
    fixture_.plain_upstream("docs", docs_.port());
  }

  // Connections live in memory only: after a restart, or once the
  // connection or its key is gone, the copy's connection is gone.
  {
    // The inner scope releases the vault before restore_copy looks for the key. The connection is
    // still listed at this point, so the missing key alone must give ConnectionGone.
    std::lock_guard lock(state().vault.mutex);
    (void)state().vault.vault->remove("connect-" + std::string(kConn));
  }
  EXPECT_EQ(restore_copy(state(), id, false).outcome, RestoreOutcome::ConnectionGone);
  fixture_.put_key("connect-" + std::string(kConn), kKey);
  // Now the key is back and the connection is missing, which must give the same outcome.
  state().connections.by_id.clear();
  EXPECT_EQ(restore_copy(state(), id, false).outcome, RestoreOutcome::ConnectionGone);

  const struct {
    RestoreResult result;
    int status;
    std::string body;
  } replies[] = {
      {{RestoreOutcome::Restored, true, "d"}, 200, R"({"doc_id":"d","ok":true,"restored_exactly":true})"},
      {{RestoreOutcome::Restored, false, "d"}, 200, R"({"doc_id":"d","ok":true,"restored_exactly":false})"},
      {{RestoreOutcome::UnknownCopy}, 404, R"({"error":"unknown_copy"})"},
      {{RestoreOutcome::CopyTampered}, 409,
       R"({"error":"copy_tampered","message_en":"This saved copy does not check out, so Korva will not use it."})"},
      {{RestoreOutcome::ConnectionGone}, 410,
       R"({"error":"connection_gone","message_en":"The connection this copy belongs to is no longer there."})"},
      {{RestoreOutcome::ProviderFailed}, 502, R"({"error":"provider_failed"})"},
      {{RestoreOutcome::ChangedSince}, 409,
       R"({"error":"changed_since","message_en":"The document was changed again after this edit, so Korva did not )"
       R"(overwrite it."})"},
      {{RestoreOutcome::RestoreFailed}, 502, R"({"error":"restore_failed"})"},
  };
  // Replies are compared as canonical text, so the status, the members and the exact wording are
  // all fixed here.
  for (const auto& r : replies) {
    SCOPED_TRACE(r.body);
    const auto [status, body] = restore_reply(r.result);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(canonical_json(body), r.body);
  }
}

TEST_F(CopyRestoreTest, TakingACopyRefusesWhenItCannotKeepOne) {
  const auto refusal = [&](std::string_view connection) {
    auto taken = take_copy(state(), connection, kDoc);
    return taken ? std::string("<taken>") : taken.error();
  };
  // No owner key: no copy can be checked later.
  state().owner_key.reset();
  // The key is checked first: the request list below is still empty, so no document is fetched
  // that could not be signed.
  EXPECT_EQ(refusal(kConn), "no owner key");
  state().owner_key = key_;
  EXPECT_TRUE(docs_.requests().empty());

  // The document cannot be read.
  docs_.fail_with(503);
  EXPECT_EQ(refusal(kConn), "status 503");
  docs_.fail_with(0);
  EXPECT_EQ(refusal("ffffffffffff"), "no key");
  EXPECT_TRUE(state().copies->docs.empty());

  // The file cannot be written: the edit is refused, the copy stays in
  // memory.
  const std::filesystem::path blocker = fixture_.dir / "blocker";
  { std::ofstream(blocker) << "a file where a folder should be"; }
  // The store's folder now names a regular file, so no file can be created inside it and the save
  // fails. The error text comes from the save, so the test only asks for some refusal.
  state().copies->folder = blocker;
  EXPECT_NE(refusal(kConn), "<taken>");
  EXPECT_EQ(state().copies->docs.size(), 1u);
}

}  // namespace
}  // namespace korva
