/*
 * Builds small day, week and month records, signs them with test keys and checks which ones the
 * reading side accepts and what it answers for the rest. The helpers form a chain: base_record
 * makes a record that holds, put or drop spoils it, sign turns it into an envelope, and check_text
 * reduces the outcome to one comparable string. The first tests work on envelopes in memory. Those
 * on ProofFolderTest go through real files, from listing names and reading envelopes up to the
 * full reply with its status. Expected texts are spelled out to the letter, so a reworded error or
 * an added reply member fails here.
 */
#include "core/proof/proof_read.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

// Text that does not parse marks the test as failed but lets it run on with a default value, so a
// typo in a literal shows up as its own message and not as a crash.
Json json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Sets a member at a path of object keys, making objects on the way.
void put(Json& record, std::initializer_list<std::string_view> path, Json value) {
  // The path needs at least one key, since the last one is split off as the member to write. With
  // {"totals","asked"} the loop steps into `totals` and the final set replaces `asked`; a missing
  // object on the way is created, so a mistyped path adds a new member instead of failing.
  Json* at = &record;
  const auto last = path.end() - 1;
  for (auto it = path.begin(); it != last; ++it) {
    Json* next = at->find(*it);
    at = next != nullptr ? next : &at->set(*it, Json::object());
  }
  at->set(*last, std::move(value));
}

// Removes the member itself, which is a different case from setting it to null: `agents` may be
// either, while `prev_day_sha256` may be null but not absent. A key that is not there leaves the
// record as it was.
void drop(Json& record, std::string_view key) {
  auto& members = record.as_object();
  std::erase_if(members, [&](const Json::Member& m) { return m.first == key; });
}

// Days are counted from 1970-01-01, so 20154 is 2025-03-07. Odd days get a hash and even days get
// null, which puts both accepted forms of `sha256` into each week and month: 20153 has a hash,
// 20154 has null, 20155 has a hash again.
Json day_entries(std::int64_t first, std::int64_t count) {
  Json days = Json::array();
  for (std::int64_t d = first; d < first + count; ++d) {
    Json day = Json::object();
    day.set("date", date_label(d));
    day.set("sha256", d % 2 == 0 ? Json(nullptr) : Json(std::string(64, 'a')));
    days.push_back(std::move(day));
  }
  return days;
}

// A record of each kind that holds; the table below spoils one member each.
Json base_record(ProofKind kind) {
  // Members shared by the three kinds. The empty `hash` beside `seq` 0 is the accepted form for a
  // log without entries; otherwise the hash must have 64 hex digits.
  Json record = json(R"({"version":1,"seconds":86400,"utc_offset_start":0,"utc_offset_end":0,)"
                     R"("log":{"entries":0,"first_seq":null,"last_seq":null,"head":{"seq":0,"hash":""}},)"
                     R"("totals":{"allowed":1,"asked":2,"stopped":3}})");
  // Taken from the same constants the check uses, so a change of the wording does not break the
  // base records.
  record.set("kind", proof_kind_text(kind));
  record.set("limit_en", kProofLimitEn);
  switch (kind) {
    case ProofKind::Day:
      record.set("date", "2025-03-07");
      // The window is in seconds with `to` as its exclusive end: 20154 * 86400 = 1741305600 and
      // one day later 1741392000, the two numbers the summary test expects.
      record.set("from", 20154 * 86400);
      record.set("to", 20155 * 86400);
      record.set("prev_day_sha256", nullptr);
      break;
    case ProofKind::Week:
      record.set("week", "2025-W10");
      record.set("from", 20153 * 86400);
      record.set("to", 20160 * 86400);
      // Seven entries, 20153 to 20159, matching the window that ends at 20160. A list of six is
      // refused in the table below.
      record.set("days", day_entries(20153, 7));
      record.set("prev_week_sha256", std::string(64, 'b'));
      break;
    case ProofKind::Month:
      record.set("month", "2025-04");
      record.set("from", days_from_civil(2025, 4, 1) * 86400);
      record.set("to", days_from_civil(2025, 5, 1) * 86400);
      // April has 30 days, so the list must have exactly 30 entries; the table shows that 31 is
      // refused.
      record.set("days", day_entries(days_from_civil(2025, 4, 1), 30));
      record.set("prev_month_sha256", nullptr);
      record.set("chain", json(R"({"from_seq":3,"to_seq":9,"unbroken":true})"));
      record.set("agents", json(R"({"covered":2,"watching":0})"));
      // The two phones cover both accepted forms of `device`: eight lowercase hex digits and the
      // plain word "phone". The uppercase form of the first one is refused in the table.
      record.set("deciders", json(R"({"this_device":{"yes":1,"no":0},"phones":[{"device":"0a1b2c3d","yes":1,"no":2},)"
                                  R"({"device":"phone","yes":0,"no":1}],)"
                                  R"("second_key":{"needed":1,"given":1,"refused":0,"expired":0}})"));
      break;
  }
  return record;
}

// The signature covers the canonical text, and that text becomes the payload. Passing 0x43 gives a
// valid envelope from a second signer; the default matches test_owner_key() without an argument.
SignedDoc sign(const Json& record, std::uint8_t key = 0x42) {
  return sign_canonical(test_owner_key(key), canonical_json(record));
}

// Folds success and failure into one string, so that a table row can expect "ok" or an error text
// in the same column.
std::string check_text(const SignedDoc& doc, std::optional<std::string_view> expected = std::nullopt) {
  auto checked = read_proof_record(doc, expected);
  return checked ? "ok" : checked.error().text();
}

TEST(ProofRecordCheckTest, WellFormedRecordsHoldAndGiveTheirFields) {
  for (ProofKind kind : {ProofKind::Day, ProofKind::Week, ProofKind::Month}) {
    const Json record = base_record(kind);
    const SignedDoc doc = sign(record);
    auto checked = read_proof_record(doc, test_owner_key().public_key_hex());
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(checked->kind, proof_kind_text(kind));
    EXPECT_EQ(checked->sha256, sha256_hex(doc.payload));
    EXPECT_EQ(checked->signer, doc.pubkey);
    EXPECT_EQ(checked->from, record.find("from")->as_int());
    EXPECT_EQ(checked->to, record.find("to")->as_int());
    // Writing the parsed payload out again must give the signed bytes back, so nothing was lost or
    // altered in parsing.
    EXPECT_EQ(canonical_json(checked->payload), doc.payload);
  }
  // The results are dereferenced without a check, which relies on the loop above: its ASSERT has
  // already ended the test if a base record did not hold.
  EXPECT_EQ(read_proof_record(sign(base_record(ProofKind::Day)), std::nullopt)->label, "2025-03-07");
  EXPECT_EQ(read_proof_record(sign(base_record(ProofKind::Week)), std::nullopt)->label, "2025-W10");
  EXPECT_EQ(read_proof_record(sign(base_record(ProofKind::Month)), std::nullopt)->label, "2025-04");
}

// Each row but the last spoils one member. Types count as well as values: version "1" and 1.0 are
// refused like 2, and 2^63 is refused because it does not fit a signed 64-bit time. A window must
// have `from` below `to`, so equal ends fail too. A bad previous hash is reported under its own
// name for a day but as "days" for a week or month. The "ok" rows pin what is tolerated, such as
// uppercase hashes, a null `to_seq` and absent `agents`.
TEST(ProofRecordCheckTest, EachMalformedRecordNamesItsMember) {
  // One digit short of a hash, while upper64 has the right length in the other letter case: the
  // length decides, the case does not.
  const std::string hex63(63, 'c');
  const std::string upper64(64, 'C');
  std::string limit_off(kProofLimitEn);
  // Only the last character differs, so a comparison of a prefix or of the length alone would let
  // this through.
  limit_off.back() = '!';
  const struct {
    ProofKind kind;
    // std::function, since some rows capture the strings above by reference. They stay valid
    // because the rows run before this test returns.
    std::function<void(Json&)> spoil;
    std::string error;
  } cases[] = {
      {ProofKind::Day, [](Json& r) { r.set("version", 2); }, R"(Malformed("unknown version"))"},
      {ProofKind::Day, [](Json& r) { r.set("version", "1"); }, R"(Malformed("unknown version"))"},
      {ProofKind::Day, [](Json& r) { r.set("version", 1.0); }, R"(Malformed("unknown version"))"},
      {ProofKind::Day, [](Json& r) { drop(r, "version"); }, R"(Malformed("unknown version"))"},
      {ProofKind::Day, [&](Json& r) { r.set("limit_en", limit_off); }, R"(Malformed("the printed limit is missing"))"},
      {ProofKind::Day, [](Json& r) { drop(r, "limit_en"); }, R"(Malformed("the printed limit is missing"))"},
      {ProofKind::Day, [](Json& r) { r.set("from", "1"); }, R"(Malformed("from"))"},
      {ProofKind::Day, [](Json& r) { r.set("from", std::uint64_t{1} << 63); }, R"(Malformed("from"))"},
      {ProofKind::Day, [](Json& r) { r.set("to", 1.5); }, R"(Malformed("to"))"},
      {ProofKind::Day, [](Json& r) { r.set("to", *r.find("from")); }, R"(Malformed("window"))"},
      {ProofKind::Day, [](Json& r) { r.set("to", r.find("from")->as_int() - 1); }, R"(Malformed("window"))"},
      {ProofKind::Day, [](Json& r) { r.set("date", "2025-02-30"); }, R"(Malformed("date"))"},
      {ProofKind::Day, [](Json& r) { r.set("date", 20154); }, R"(Malformed("date"))"},
      {ProofKind::Day, [&](Json& r) { r.set("prev_day_sha256", hex63); }, R"(Malformed("prev_day_sha256"))"},
      {ProofKind::Day, [&](Json& r) { r.set("prev_day_sha256", upper64); }, "ok"},
      {ProofKind::Day, [](Json& r) { drop(r, "prev_day_sha256"); }, R"(Malformed("prev_day_sha256"))"},
      {ProofKind::Week, [](Json& r) { r.set("days", day_entries(20153, 6)); }, R"(Malformed("days"))"},
      {ProofKind::Week, [](Json& r) { r.set("week", "2021-W53"); }, R"(Malformed("week"))"},
      {ProofKind::Week, [&](Json& r) { r.set("prev_week_sha256", hex63); }, R"(Malformed("days"))"},
      {ProofKind::Week, [](Json& r) { r.find("days")->as_array()[3].set("sha256", "xyz"); }, R"(Malformed("day hash"))"},
      {ProofKind::Week, [](Json& r) { r.find("days")->as_array()[6] = Json(5); }, R"(Malformed("day hash"))"},
      {ProofKind::Month, [](Json& r) { r.set("days", day_entries(days_from_civil(2025, 4, 1), 31)); }, R"(Malformed("days"))"},
      {ProofKind::Month, [](Json& r) { r.set("month", "2025-13"); }, R"(Malformed("month"))"},
      {ProofKind::Month, [&](Json& r) { r.set("prev_month_sha256", hex63); }, R"(Malformed("days"))"},
      {ProofKind::Month, [&](Json& r) { r.set("prev_month_sha256", upper64); }, "ok"},
      {ProofKind::Month, [](Json& r) { drop(r, "chain"); }, R"(Malformed("chain"))"},
      {ProofKind::Month, [](Json& r) { put(r, {"chain", "unbroken"}, "true"); }, R"(Malformed("chain"))"},
      {ProofKind::Month, [](Json& r) { put(r, {"chain", "from_seq"}, -1); }, R"(Malformed("chain"))"},
      {ProofKind::Month, [](Json& r) { put(r, {"chain", "to_seq"}, nullptr); }, "ok"},
      {ProofKind::Month, [](Json& r) { r.set("agents", nullptr); }, "ok"},
      {ProofKind::Month, [](Json& r) { drop(r, "agents"); }, "ok"},
      {ProofKind::Month, [](Json& r) { r.set("agents", json(R"({"covered":1})")); }, R"(Malformed("agents"))"},
      {ProofKind::Month, [](Json& r) { r.set("agents", 3); }, R"(Malformed("agents"))"},
      {ProofKind::Month,
       [](Json& r) { r.find("deciders")->find("phones")->as_array()[0].set("device", "0A1B2C3D"); },
       R"(Malformed("deciders"))"},
      {ProofKind::Month, [](Json& r) { put(r, {"deciders", "phones"}, Json::object()); }, R"(Malformed("deciders"))"},
      {ProofKind::Month, [](Json& r) { put(r, {"deciders", "second_key", "expired"}, -2); }, R"(Malformed("deciders"))"},
      {ProofKind::Month, [](Json& r) { put(r, {"deciders", "this_device", "no"}, nullptr); }, R"(Malformed("deciders"))"},
      {ProofKind::Day, [](Json& r) { put(r, {"totals", "asked"}, -1); }, R"(Malformed("totals"))"},
      {ProofKind::Week, [](Json& r) { drop(r, "totals"); }, R"(Malformed("totals"))"},
      {ProofKind::Day, [](Json& r) { put(r, {"log", "head", "hash"}, ""); }, "ok"},
      {ProofKind::Day, [&](Json& r) { put(r, {"log", "head", "hash"}, upper64); }, "ok"},
      {ProofKind::Day, [&](Json& r) { put(r, {"log", "head", "hash"}, hex63); }, R"(Malformed("log head"))"},
      {ProofKind::Month, [](Json& r) { drop(r, "log"); }, R"(Malformed("log head"))"},
      {ProofKind::Day, [](Json& r) { r.set("kind", "halvion.korva.proof-year"); }, "NotAProof"},
      {ProofKind::Day, [](Json& r) { drop(r, "kind"); }, "NotAProof"},
      // The first failing check wins.
      {ProofKind::Day, [](Json& r) { r.set("version", 2); drop(r, "totals"); }, R"(Malformed("unknown version"))"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh record for each row, so no damage carries over. It is signed after the spoiling;
    // otherwise each row would stop at BadSignature and the shape checks would not be reached.
    Json record = base_record(cases[i].kind);
    cases[i].spoil(record);
    EXPECT_EQ(check_text(sign(record)), cases[i].error) << "case " << i;
  }
}

TEST(ProofRecordCheckTest, EnvelopeAndPayloadFailures) {
  const SignedDoc good = sign(base_record(ProofKind::Day));
  SignedDoc changed = good;
  // The 11 characters of `"allowed":1` are swapped for as many others. The payload is still a
  // well-formed record, so only the signature can give the change away.
  changed.payload.replace(changed.payload.find("\"allowed\":1"), 11, "\"allowed\":2");
  EXPECT_EQ(check_text(changed), "BadSignature");
  SignedDoc bad_hex = good;
  // Not a hex digit: a signature that cannot be decoded is reported the same way as one that does
  // not match.
  bad_hex.sig[0] = 'z';
  EXPECT_EQ(check_text(bad_hex), "BadSignature");
  SignedDoc bad_key = good;
  bad_key.pubkey = std::string(64, '0');
  EXPECT_EQ(check_text(bad_key), "BadSignature");

  // From here on the signatures are valid, so the answer comes from the payload: no JSON at all,
  // JSON that is not an object, and a bare string that equals a proof kind.
  const OwnerKey key = test_owner_key();
  EXPECT_EQ(check_text(sign_canonical(key, "not json")), "NotAProof");
  EXPECT_EQ(check_text(sign_canonical(key, "[1,2]")), "NotAProof");
  EXPECT_EQ(check_text(sign_canonical(key, "\"halvion.korva.proof-day\"")), "NotAProof");
  // A repeated member reads differently in different readers: not read.
  std::string payload = good.payload;
  // Position 1 is just behind the opening brace, so `totals` now occurs twice at the top level.
  payload.insert(1, R"("totals":{"allowed":0,"asked":0,"stopped":0},)");
  EXPECT_EQ(check_text(sign_canonical(key, payload)), "NotAProof");
  payload = good.payload;
  // `"head":{` is 8 characters long, which puts the second `hash` inside a nested object: repeats
  // are refused at depth, not just at the top.
  payload.insert(payload.find("\"head\":{") + 8, R"("hash":"x",)");
  EXPECT_EQ(check_text(sign_canonical(key, payload)), "NotAProof");
}

TEST(ProofRecordCheckTest, TheSignerIsComparedOnlyWhenAKeyIsExpected) {
  const SignedDoc other = sign(base_record(ProofKind::Week), 0x43);
  const std::string owner = test_owner_key(0x42).public_key_hex();
  EXPECT_EQ(check_text(other), "ok");
  EXPECT_EQ(check_text(other, owner), "OtherSigner");
  // White space around the expected key is trimmed, as a key read from a text file often ends in a
  // newline.
  EXPECT_EQ(check_text(other, " \n" + other.pubkey + "\t\n"), "ok");
  std::string upper = other.pubkey;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same key in uppercase counts as another signer: keys are compared as text, not as decoded
  // bytes.
  EXPECT_EQ(check_text(other, upper), "OtherSigner");
  // The signer check comes after the shape checks.
  Json broken = base_record(ProofKind::Week);
  // Both faults are present here, a missing member and an unexpected signer, and the missing
  // member is the one reported.
  drop(broken, "totals");
  EXPECT_EQ(check_text(sign(broken, 0x43), owner), R"(Malformed("totals"))");
}

TEST(ProofRecordCheckTest, ErrorTextsAndKindNames) {
  EXPECT_EQ(ProofCheckError::log_mismatch().text(), "LogMismatch");
  // Quotes and backslashes in the detail are escaped, so `a"b\c` comes out as `a\"b\\c` between
  // the outer quotes.
  EXPECT_EQ(ProofCheckError::malformed("a\"b\\c").text(), R"(Malformed("a\"b\\c"))");
  EXPECT_EQ(proof_kind_from_short("day"), kProofKindDay);
  EXPECT_EQ(proof_kind_from_short("week"), kProofKindWeek);
  EXPECT_EQ(proof_kind_from_short("month"), kProofKindMonth);
  // Short names match exactly: no other case, no plural, no trailing space, and the full kind text
  // is not a short name.
  for (const char* text : {"Day", "DAY", "days", "", "day ", "halvion.korva.proof-day"}) {
    EXPECT_EQ(proof_kind_from_short(text), std::nullopt) << text;
  }
  EXPECT_EQ(proof_kind_short(kProofKindDay), "day");
  EXPECT_EQ(proof_kind_short(kProofKindMonth), "month");
  EXPECT_EQ(proof_kind_short(kProofKindWeek), "week");
  // Anything other than the day and month kinds falls through to "week", even the short name
  // "day". The result therefore does not prove that the kind was known.
  EXPECT_EQ(proof_kind_short("day"), "week");
  EXPECT_TRUE(proof_label_valid(kProofKindDay, "2025-03-07"));
  EXPECT_FALSE(proof_label_valid(kProofKindDay, "2025-03"));
  EXPECT_TRUE(proof_label_valid(kProofKindMonth, "2025-03"));
  // The same fallback applies to labels: an unknown kind is held to the week form, so a caller has
  // to check the kind separately.
  EXPECT_TRUE(proof_label_valid("anything", "2025-W10"));
  EXPECT_FALSE(proof_label_valid("anything", "2025-03-07"));
}

TEST(ProofSummaryTest, SummariesOfRecordsThatHold) {
  const SignedDoc mine = sign(base_record(ProofKind::Day));
  const std::string owner = test_owner_key().public_key_hex();
  auto summary = proof_summary_json(mine, owner);
  ASSERT_TRUE(summary);
  // The whole text is compared, which also fixes the set of members and their sorted order.
  EXPECT_EQ(canonical_json(*summary),
            R"({"from":1741305600,"kind":"day","label":"2025-03-07","seconds":86400,"sha256":")" +
                sha256_hex(mine.payload) + R"(","signed_by":"this computer","signer":")" + owner +
                R"(","to":1741392000,"totals":{"allowed":1,"asked":2,"stopped":3}})");

  // `seconds` is not needed for a record to hold. Its absence appears as null in the summary, so
  // the member is still there for readers.
  Json no_seconds = base_record(ProofKind::Month);
  drop(no_seconds, "seconds");
  const SignedDoc other = sign(no_seconds, 0x43);
  summary = proof_summary_json(other, owner);
  ASSERT_TRUE(summary);
  EXPECT_EQ(json_str_ref(*summary, "signed_by"), "another key");
  EXPECT_EQ(json_str_ref(*summary, "kind"), "month");
  EXPECT_TRUE(summary->find("seconds")->is_null());
  // Without a known owner key even the owner's own record is attributed to "another key".
  EXPECT_EQ(json_str_ref(*proof_summary_json(mine, std::nullopt), "signed_by"), "another key");

  SignedDoc spoilt = mine;
  // Picks a digit that is sure to differ and is still hex, so the signature decodes and fails in
  // verification, not in decoding.
  spoilt.sig[5] = spoilt.sig[5] == '0' ? '1' : '0';
  EXPECT_EQ(proof_summary_json(spoilt, owner), std::nullopt);
}

class ProofFolderTest : public ::testing::Test {
 protected:
  // Not created up front: the listing test first looks at a folder that does not exist yet.
  std::filesystem::path folder() const { return dir_ / "proof"; }
  void store(std::string_view name, std::string_view text) {
    std::filesystem::create_directories(folder());
    write_file(folder() / name, text);
  }
  TempDir dir_;
};

// The leftover names ending in ".tmp" and ".corrupt-00ff00ff" follow the patterns used when
// records are written, and must not be listed as records.
TEST_F(ProofFolderTest, ListingKeepsProofNamesSortedByKindThenLabel) {
  EXPECT_TRUE(list_proof_files(folder()).empty());
  for (const char* name : {"week-2025-W10.json", "day-2025-03-07.json", "month-2025-03.json", "day-2025-03-01.json",
                           "month-2024-12.json", "day-2025-03-07.json.tmp", "day-2025-03-07.json.corrupt-00ff00ff",
                           "notes.txt", "week-2021-W53.json"}) {
    // "{}" is no envelope, yet these files are listed: the listing goes by name alone and leaves
    // the content to the reader.
    store(name, "{}");
  }
  // A folder with a proof name counts: the kind of entry is not looked at.
  std::filesystem::create_directories(folder() / "day-2025-01-01.json");
  std::vector<std::string> names;
  for (const ProofFileName& file : list_proof_files(folder())) names.push_back(file.file_name);
  // Six of the ten names remain. week-2021-W53.json is dropped although it looks right, because
  // 2021 has only 52 ISO weeks.
  EXPECT_EQ(names, (std::vector<std::string>{"day-2025-01-01.json", "day-2025-03-01.json", "day-2025-03-07.json",
                                             "month-2024-12.json", "month-2025-03.json", "week-2025-W10.json"}));
}

TEST_F(ProofFolderTest, ReadingAFileTakesOnlyAWholeEnvelope) {
  const SignedDoc doc = sign(base_record(ProofKind::Day));
  store("day-2025-03-07.json", signed_doc_write_pretty(doc));
  EXPECT_EQ(read_proof_file(folder(), kProofKindDay, "2025-03-07"), doc);
  // The array form has no names, so position decides: payload, signature, public key.
  store("day-2025-03-08.json", R"(["p","s","k"])");
  // These values could not pass a signature check. Reading settles only the form of the envelope;
  // whether it holds is left to read_proof_record.
  EXPECT_EQ(read_proof_file(folder(), kProofKindDay, "2025-03-08"), (SignedDoc{"p", "s", "k"}));
  // An unknown member is ignored, unlike a repeated one.
  store("day-2025-03-09.json", R"({"payload":"p","sig":"s","pubkey":"k","note":1})");
  EXPECT_EQ(read_proof_file(folder(), kProofKindDay, "2025-03-09"), (SignedDoc{"p", "s", "k"}));

  // In row order: a repeated `sig`, a missing `pubkey`, text behind the object, a payload that is
  // not a string, and an empty file.
  const struct {
    const char* label;
    std::string text;
  } refused[] = {
      {"2025-03-10", R"({"payload":"p","sig":"s","pubkey":"k","sig":"t"})"},
      {"2025-03-11", R"({"payload":"p","sig":"s"})"},
      {"2025-03-12", R"({"payload":"p","sig":"s","pubkey":"k"} x)"},
      {"2025-03-13", R"({"payload":1,"sig":"s","pubkey":"k"})"},
      {"2025-03-14", ""},
  };
  for (const auto& c : refused) {
    store(std::string("day-") + c.label + ".json", c.text);
    EXPECT_EQ(read_proof_file(folder(), kProofKindDay, c.label), std::nullopt) << c.label;
  }
  EXPECT_EQ(read_proof_file(folder(), kProofKindDay, "2025-03-20"), std::nullopt);
  // The file name is made of the label: one that is not of the kind never
  // reaches the file system.
  write_file(dir_ / "day-x.json", signed_doc_write_pretty(doc));
  EXPECT_EQ(read_proof_file(folder(), kProofKindDay, "../day-x"), std::nullopt);
  // The label is a valid one for a day, but the week kind was asked for, so it is refused before
  // any file is looked up.
  store("week-2025-W10.json", signed_doc_write_pretty(doc));
  EXPECT_EQ(read_proof_file(folder(), kProofKindWeek, "2025-03-07"), std::nullopt);
}

// If the reader opened the pipe in blocking mode, this test would hang instead of failing.
TEST_F(ProofFolderTest, APipeOrAHugeFileIsNoRecord) {
  // mkfifo does not create parent folders, and store has not run yet at this point.
  std::filesystem::create_directories(folder());
  // Opening a pipe for reading would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((folder() / "day-2025-03-07.json").c_str(), 0600), 0);
  EXPECT_EQ(read_proof_file(folder(), kProofKindDay, "2025-03-07"), std::nullopt);
  const SignedDoc doc = sign(base_record(ProofKind::Day));
  // 2 << 20 is 2 MiB of spaces. Trailing white space is legal JSON and the envelope in front is
  // good, so size is the only ground for refusal.
  store("day-2025-03-08.json", signed_doc_write_pretty(doc) + std::string(2 << 20, ' '));
  EXPECT_EQ(read_proof_file(folder(), kProofKindDay, "2025-03-08"), std::nullopt);
}

TEST_F(ProofFolderTest, RecordReplies) {
  const SignedDoc doc = sign(base_record(ProofKind::Day));
  store("day-2025-03-07.json", signed_doc_write_pretty(doc));
  // No owner.pub has been written yet, which is why the first reply says "another key".
  auto reply = record_reply(dir_.path(), kProofKindDay, "2025-03-07");
  EXPECT_EQ(reply.status, 200);
  // The payload appears twice: in `doc` as the escaped string that was signed, so a client can
  // check it, and in `record` as plain JSON.
  EXPECT_EQ(canonical_json(reply.body),
            R"({"doc":{"payload":)" + canonical_json(Json(doc.payload)) + R"(,"pubkey":")" + doc.pubkey +
                R"(","sig":")" + doc.sig + R"("},"limit_en":")" + std::string(kProofLimitEn) + R"(","record":)" +
                doc.payload + R"(,"sha256":")" + sha256_hex(doc.payload) +
                R"(","signed_by":"another key","signer":")" + doc.pubkey + R"(","verified":true})");
  // The padding shows that the key text is trimmed. The next call already sees the file, so the
  // owner's key is not remembered from the first reply.
  write_file(dir_ / "owner.pub", "  " + doc.pubkey + "\n");
  EXPECT_EQ(json_str_ref(record_reply(dir_.path(), kProofKindDay, "2025-03-07").body, "signed_by"), "this computer");

  // The label is judged first, then the presence of the file, then its content. The month row
  // gives 400 even though a day record with that label is stored.
  const struct {
    std::string_view kind;
    const char* label;
    std::uint16_t status;
    const char* error;
  } cases[] = {
      {kProofKindDay, "2025-02-30", 400, "bad_label"},
      {kProofKindDay, "../../owner", 400, "bad_label"},
      {kProofKindMonth, "2025-03-07", 400, "bad_label"},
      {kProofKindDay, "2025-03-06", 404, "no_such_record"},
      {kProofKindDay, "2025-03-08", 500, "record_does_not_verify"},  // spoilt signature
      {kProofKindDay, "2025-03-09", 500, "record_does_not_verify"},  // another day's record
      {kProofKindWeek, "2025-W10", 500, "record_does_not_verify"},   // a day record under a week's name
  };
  SignedDoc spoilt = doc;
  spoilt.sig[0] = spoilt.sig[0] == 'a' ? 'b' : 'a';
  store("day-2025-03-08.json", signed_doc_write_pretty(spoilt));
  // This envelope is intact and correctly signed but speaks for 2025-03-07, so a copied or renamed
  // record cannot stand in for another day.
  store("day-2025-03-09.json", signed_doc_write_pretty(doc));
  store("week-2025-W10.json", signed_doc_write_pretty(doc));
  for (const auto& c : cases) {
    const ProofReply r = record_reply(dir_.path(), c.kind, c.label);
    EXPECT_EQ(r.status, c.status) << c.label;
    // Error replies carry the `error` member alone, with no part of the stored record.
    EXPECT_EQ(canonical_json(r.body), std::string(R"({"error":")") + c.error + "\"}") << c.label;
  }
}

}  // namespace
}  // namespace korva
