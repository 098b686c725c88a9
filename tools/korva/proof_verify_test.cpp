// korva proof verify as a person runs it on records saved from a report:
// the owner's key from the data folder or from --key, the record's own
// checks, and its links to the records that lie beside it.

#include <gtest/gtest.h>

#include <cctype>

#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/proof/checked_proof.hpp"
#include "testing/proof_records.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ProgramRun;
using korva::testing::read_file;
using korva::testing::run_program;
using korva::testing::SampleProof;
using korva::testing::sign_sample;
using korva::testing::TempDir;
using korva::testing::write_file;

OwnerKey key_of(std::uint8_t byte) {
  ed25519::Seed seed{};
  seed.fill(byte);
  return OwnerKey(seed);
}

// The envelope as the HTML report's script element holds it: pretty JSON,
// with every "</" written "<\/".
std::string saved_text(const SignedDoc& doc) {
  std::string text = json_pretty(signed_doc_to_json(doc));
  for (std::size_t at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) {
    text.replace(at, 2, "<\\/");
  }
  return text + "\n";
}

class ProofVerify : public ::testing::Test {
 protected:
  ProofVerify() {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(saved());
    write_file(data() / "owner.pub", owner_.public_key_hex() + "\n");
    // Two days of the owner's, the second linked to the first.
    Json first = korva::testing::sample_day_payload();
    first.set("date", "2025-03-06");
    first.set("from", 1741219200);
    first.set("to", 1741305600);
    day6_ = sign_sample(std::move(first), owner_);
    Json second = korva::testing::sample_day_payload();
    second.set("prev_day_sha256", day6_.sha256);
    day7_ = sign_sample(std::move(second), owner_);
  }

  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path saved() const { return root_.path() / "saved"; }

  ProgramRun korva(std::vector<std::string> args) {
    return run_program(KORVA_TOOL, args, {{"HOME", root_.path().string()}, {"KORVA_HOME", data().string()}});
  }

  OwnerKey owner_ = key_of(0x42);
  TempDir root_;
  SampleProof day6_;
  SampleProof day7_;
};

TEST_F(ProofVerify, AGoodRecordChecksWithItsLinkToTheDayBefore) {
  write_file(saved() / "day-2025-03-06.json", saved_text(day6_.doc));
  write_file(saved() / "day-2025-03-07.json", saved_text(day7_.doc));
  const ProgramRun run = korva({"proof", "verify", (saved() / "day-2025-03-07.json").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ok: day 2025-03-07: the record reads whole; its fingerprint (SHA-256) is " + day7_.sha256),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("ok: it follows day 2025-03-06 (prev_day_sha256)\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("The record checks.\n")) << run.out;

  // Alone, under any name: the missing day before is a note, not a failure.
  const std::filesystem::path alone = root_.path() / "record.json";
  write_file(alone, saved_text(day7_.doc));
  const ProgramRun single = korva({"proof", "verify", alone.string()});
  EXPECT_EQ(single.status, 0) << single.out << single.err;
  EXPECT_NE(single.out.find("note: no earlier day record lies beside it, so its link (prev_day_sha256) was not "
                            "checked\n"),
            std::string::npos)
      << single.out;

  // The key may be given instead of the data folder's.
  write_file(root_.path() / "their.pub", owner_.public_key_hex());
  std::filesystem::remove(data() / "owner.pub");
  EXPECT_EQ(korva({"proof", "verify", "--key", (root_.path() / "their.pub").string(), alone.string()}).status, 0);

  // Or as the 64 hex characters a report prints, on the command line, in
  // either case: what a reader on another computer has.
  std::string upper = owner_.public_key_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& key : {owner_.public_key_hex(), upper}) {
    const ProgramRun given = korva({"proof", "verify", "--key", key, alone.string()});
    EXPECT_EQ(given.status, 0) << given.out << given.err;
    EXPECT_NE(given.out.find("ok: signed by the key given, and the signature matches\n"), std::string::npos)
        << given.out;
  }
  const ProgramRun wrong = korva({"proof", "verify", "--key", std::string(64, 'a'), alone.string()});
  EXPECT_EQ(wrong.status, 1) << wrong.out;
}

TEST_F(ProofVerify, AChangedByteAnotherKeyOrABrokenLinkFails) {
  write_file(saved() / "day-2025-03-06.json", saved_text(day6_.doc));
  const std::filesystem::path file = saved() / "day-2025-03-07.json";

  // One number of the signed record changed.
  SignedDoc changed = day7_.doc;
  const std::size_t at = changed.payload.find("\"allowed\":12");
  ASSERT_NE(at, std::string::npos) << changed.payload;
  changed.payload.replace(at, 12, "\"allowed\":13");
  write_file(file, saved_text(changed));
  ProgramRun run = korva({"proof", "verify", file.string()});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("problem: the signature does not match what was signed: the record was changed after "
                         "signing\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("The record does not check.\n")) << run.out;
  // In words, never the check's own code.
  EXPECT_EQ(run.out.find("BadSignature"), std::string::npos) << run.out;

  // Signed well, but by a key that is not the owner's.
  const SampleProof other = sign_sample(parse_json(day7_.doc.payload).value(), key_of(0x07));
  write_file(file, saved_text(other.doc));
  run = korva({"proof", "verify", file.string()});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("problem: it was signed by another key than the one it was checked against\n"),
            std::string::npos)
      << run.out;
  // With that key given, the same record checks.
  write_file(root_.path() / "other.pub", other.doc.pubkey);
  write_file(root_.path() / "owner-copy.pub", owner_.public_key_hex());
  run = korva({"proof", "verify", "--key", (root_.path() / "other.pub").string(), file.string()});
  EXPECT_EQ(run.status, 0) << run.out;

  // A good record whose day before was replaced: the link does not hold.
  Json replaced = parse_json(day6_.doc.payload).value();
  replaced.find("totals")->set("stopped", 1);
  write_file(saved() / "day-2025-03-06.json", saved_text(sign_sample(std::move(replaced), owner_).doc));
  write_file(file, saved_text(day7_.doc));
  run = korva({"proof", "verify", file.string()});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("problem: day 2025-03-07: it does not follow day 2025-03-06 (a record was removed, replaced "
                         "or changed)\n"),
            std::string::npos)
      << run.out;

  // A file that is no saved record at all, and no key to check against.
  write_file(root_.path() / "page.html", "<!doctype html>\n");
  run = korva({"proof", "verify", (root_.path() / "page.html").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot be read as a saved record"), std::string::npos) << run.err;
  // A file or key that is not there is named as missing.
  const std::filesystem::path missing = root_.path() / "missing.json";
  run = korva({"proof", "verify", missing.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "korva: " + missing.string() + " does not exist\n");
  run = korva({"proof", "verify", "--key", (root_.path() / "gone.pub").string(), file.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "korva: the key file " + (root_.path() / "gone.pub").string() + " does not exist\n");
  std::filesystem::remove(data() / "owner.pub");
  run = korva({"proof", "verify", file.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("give the signer key the report prints with --key KEY"), std::string::npos) << run.err;
}

TEST_F(ProofVerify, HelpSaysWhatIsCheckedAndABadLineIsUsage) {
  const ProgramRun help = korva({"proof", "verify", "--help"});
  EXPECT_EQ(help.status, 0);
  for (std::string_view part : {"the signature", "owner.pub", "--key", "SHA-256", "beside it", "not a failure"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(korva({"proof"}).status, 2);
  EXPECT_EQ(korva({"proof", "verify"}).status, 2);
  EXPECT_EQ(korva({"proof", "verify", "a.json", "b.json"}).status, 2);
  EXPECT_EQ(korva({"proof", "verify", "--key"}).status, 2);
  EXPECT_EQ(korva({"proof", "check", "a.json"}).status, 2);
}

}  // namespace
}  // namespace korva
