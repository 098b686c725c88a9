/*
 * Drives load_extra_profiles against real folders on disk and checks the one line it says and the
 * ids the registry then holds. An ExtraFolder starts with an owner key and an empty exchanges
 * folder; add_file writes profiles and gathers their signatures, write_signatures puts those on
 * disk, and load runs the code and hands back its line. The order matters: a signature added after
 * write_signatures is not seen by load. Accepted sets have a test each, while refusals run through
 * one table, each case in a folder of its own.
 */
#include "core/broker/exchanges/profile_extra.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/owner_key.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

// Both prefixes are spelled out here and not shared with the loader, so a change of its wording
// fails these tests.
constexpr std::string_view kLoaded = "korvad: extra exchange profiles loaded: ";
constexpr std::string_view kRefused = "korvad: extra exchange profiles REFUSED (not signed by the owner key): ";

// The id goes into the JSON unescaped, in "id" and again in "name", so it must hold no quote or
// backslash. For "kraken" the name becomes "Extra kraken", which tells this profile from the
// built-in one.
std::string profile_text(std::string_view id) {
  return "{\n  \"id\": \"" + std::string(id) + R"(",
  "name": "Extra )" + std::string(id) + R"(",
  "hosts": {"live": "https://127.0.0.1:9"},
  "key_format": "key:secret",
  "stand_in_headers": ["x-extra-key"],
  "sign": {"family": "hmac", "hmac": {"hash": "sha256", "encoding": "hex", "message": "{query}{body}"}},
  "endpoints": [{"m": "GET", "p": "/api/ticker", "class": "market_data"}]
}
)";
}

std::string signature_hex(std::string_view bytes) {
  // The signature covers the raw bytes of the file, just what the loader verifies, so one changed
  // byte or space breaks the match.
  const ed25519::Signature sig = ed25519::sign(
      test_owner_key().seed(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                              bytes.size()));
  return hex_lower(sig);
}

// A data folder with the test owner key and an `exchanges` folder, in which
// profile files are written and signed as the owner's tool signs them, and a
// registry of the built-in profiles of its own.
class ExtraFolder {
 public:
  ExtraFolder() {
    korva::testing::write_owner_key(dir_.path(), test_owner_key());
    std::filesystem::create_directories(folder());
  }

  std::filesystem::path folder() const { return dir_.path() / kExchangesFolder; }

  // Writes the file and, unless told otherwise, lists its signature.
  void add_file(const std::string& name, const std::string& bytes, bool sign = true) {
    write_file(folder() / name, bytes);
    // Kept in memory until write_signatures runs; a file added with sign false gets no entry,
    // which the loader reports as Unsigned.
    if (sign) signatures_[name] = signature_hex(bytes);
  }

  // A given pubkey is written as it stands, unchecked, and owner.pub stays as it was, so a test
  // can make the two disagree. The signatures in the map are not made anew for it.
  void write_signatures(std::optional<std::string> pubkey = std::nullopt) {
    Json doc = Json::object();
    doc.set("pubkey", pubkey.value_or(test_owner_key().public_key_hex()));
    Json files = Json::object();
    // With no signatures gathered this still leaves "files": {}, a valid list for a folder without
    // profiles.
    for (const auto& [name, sig] : signatures_) files.set(name, sig);
    doc.set("files", std::move(files));
    write_file(folder() / kProfileSignaturesFile, json_pretty(doc));
  }

  // Runs the load on a fresh registry of the built-ins; gives the one line
  // said, after checking that standard error and korvad.log say the same.
  std::string load() {
    ::testing::internal::CaptureStderr();
    load_extra_profiles(registry_, dir_.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::filesystem::path log = dir_.path() / "korvad.log";
    // No log file means that nothing was said, so standard error must be silent too. The empty
    // result stands for that case.
    if (!std::filesystem::exists(log)) {
      EXPECT_EQ(err, "");
      return "";
    }
    const std::string logged = korva::testing::read_file(log);
    // "<unix seconds> <text>\n"
    const std::size_t blank = logged.find(' ');
    EXPECT_NE(blank, std::string::npos);
    for (std::size_t i = 0; i < blank; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(logged[i])));
    // From "1700000000 korvad: ..." this keeps "korvad: ..." with its newline, the form in which
    // standard error got it. All of the log is taken as one entry, so a folder whose load has
    // already said something cannot be loaded again: the second line would fail the checks below.
    const std::string line = logged.substr(blank + 1);
    // A file of the folder that cannot be read safely (a folder, a pipe, a
    // link) is also named once as damage by the guarded read itself.
    std::string said = err;
    while (said.starts_with("damaged: ")) said.erase(0, said.find('\n') + 1);
    EXPECT_EQ(said, line);
    EXPECT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    return line.substr(0, line.size() - 1);
  }

  std::vector<std::string> ids() const { return registry_.profile_ids(); }

  static std::vector<std::string> builtin_ids() {
    // Compared whole and in this order with what the registry gives, so a change to the set of
    // built-in profiles has to be made here as well.
    return {"binance", "bitfinex", "bitget", "bitstamp", "bybit", "coinbase",
            "cryptocom", "gate", "gemini", "kraken", "kucoin", "okx"};
  }

  static std::vector<std::string> builtin_texts() {
    std::vector<std::string> texts;
    for (std::string_view text : builtin_profile_texts()) texts.emplace_back(text);
    return texts;
  }

  TempDir dir_;
  // File name to signature in hex. Cases alter entries directly to spoil a signature, and must do
  // so before write_signatures.
  std::map<std::string, std::string> signatures_;
  // Separate from the process's registry, so profiles added by one test cannot show up in another.
  ProfileRegistry registry_{builtin_texts()};
};

// Googletest builds a new fixture object for each test, which gives each a new folder, signature
// map and registry.
class ExtraProfilesTest : public ::testing::Test, public ExtraFolder {};

TEST_F(ExtraProfilesTest, WithoutAnExchangesFolderNothingIsSaid) {
  std::filesystem::remove_all(folder());
  EXPECT_EQ(load(), "");
  EXPECT_EQ(ids(), builtin_ids());

  // A file of that name is no folder either.
  write_file(folder(), "not a folder");
  // The load asks for a directory, so a plain file ends it as early as a missing path does, before
  // owner.pub is read.
  EXPECT_EQ(load(), "");
  EXPECT_EQ(ids(), builtin_ids());
}

TEST_F(ExtraProfilesTest, ASignedSetWithoutProfilesLoadsAnEmptyList) {
  write_signatures();
  EXPECT_EQ(load(), std::string(kLoaded) + "[]");
  EXPECT_EQ(ids(), builtin_ids());
}

TEST_F(ExtraProfilesTest, ABuiltInIdIsDroppedWhileTheOthersOfTheSetAreRegistered) {
  add_file("a-kraken.json", profile_text("kraken"));
  add_file("b-krakenx.json", profile_text("krakenx"));
  write_signatures();
  EXPECT_EQ(load(), std::string(kLoaded) + R"(["krakenx"])");
  // The extra profile would have brought the name "Extra kraken"; the built-in name shows that a
  // valid signature does not let a file replace a built-in profile.
  EXPECT_EQ(registry_.lookup_profile("kraken")->name, "Kraken Spot");
  ASSERT_TRUE(registry_.lookup_profile("krakenx"));
  EXPECT_EQ(registry_.lookup_profile("krakenx")->hosts.live, "https://127.0.0.1:9");
}

TEST_F(ExtraProfilesTest, FilesAreTakenInTheByteOrderOfTheirNames) {
  // Written in the other order, so the folder's own listing cannot decide.
  add_file("b.json", profile_text("alpha"));
  add_file("a.json", profile_text("zeta"));
  // Upper-case B is byte 0x42 and a is 0x61, so B.json comes first. The order B, a, b, c gives the
  // ids same, zeta, alpha, same; an id held by two files is listed twice.
  add_file("B.json", profile_text("same"));
  add_file("c.json", profile_text("same"));
  write_signatures();
  EXPECT_EQ(load(), std::string(kLoaded) + R"(["same", "zeta", "alpha", "same"])");
  // The later file by name replaces the earlier one with the same id.
  auto same = registry_.lookup_profile("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->hosts.live, "https://127.0.0.1:9");
}

TEST_F(ExtraProfilesTest, OnlyLowerCaseJsonFilesOtherThanTheSignaturesAreProfiles) {
  add_file("good.json", profile_text("goodx"));
  // Neither of these is signed: reading either as a profile would refuse
  // the set as unsigned.
  add_file("x.JSON", profile_text("upper"), false);
  add_file("notes.txt", "not a profile", false);
  add_file("good.json.bak", profile_text("backup"), false);
  write_signatures();
  EXPECT_EQ(load(), std::string(kLoaded) + R"(["goodx"])");
  EXPECT_FALSE(registry_.lookup_profile("upper"));
}

TEST_F(ExtraProfilesTest, APubkeyWithWhiteSpaceAroundItIsTheOwnersKey) {
  add_file("a.json", profile_text("spaced"));
  write_signatures("  " + test_owner_key().public_key_hex() + "\n");
  EXPECT_EQ(load(), std::string(kLoaded) + R"(["spaced"])");
}

TEST(ExtraProfilesRefusalTest, EachFailedCheckRefusesTheWholeSet) {
  struct Case {
    std::string name;
    std::function<void(ExtraFolder&)> arrange;
    std::string reason;
  };
  const std::string owner_hex = test_owner_key().public_key_hex();
  // The same key in other letters: pubkey and owner.pub are compared as text, before either is
  // decoded, so case counts.
  std::string upper_hex = owner_hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"no signatures file", [](ExtraFolder&) {}, "NoSignatures"},
      {"a file not listed",
       [](ExtraFolder& t) {
         t.add_file("b.json", profile_text("notlisted"), false);
         t.write_signatures();
       },
       R"(Unsigned("b.json"))"},
      {"a file changed after signing",
       [](ExtraFolder& t) {
         t.add_file("b.json", profile_text("changed"));
         t.write_signatures();
         // The new text has the same length and differs just in the id and name, so the content
         // alone makes the signature fail.
         write_file(t.folder() / "b.json", profile_text("changes"));
       },
       R"(Changed("b.json"))"},
      {"a signature that is no hex",
       [](ExtraFolder& t) {
         t.add_file("b.json", profile_text("badsig"));
         t.signatures_["b.json"] = "zz";
         t.write_signatures();
       },
       R"(Unsigned("b.json"))"},
      {"a signature of the wrong length",
       [](ExtraFolder& t) {
         t.add_file("b.json", profile_text("shortsig"));
         // 126 hex digits decode cleanly to 63 bytes, one short of the 64 needed, so the length
         // check refuses it before any verifying.
         t.signatures_["b.json"].resize(126);
         t.write_signatures();
       },
       R"(Unsigned("b.json"))"},
      {"a signature by another key",
       [](ExtraFolder& t) {
         const std::string bytes = profile_text("otherkey");
         t.add_file("b.json", bytes);
         // Well-formed and 64 bytes long, this signature passes the length check and fails in the
         // verification, hence Changed and not Unsigned.
         const auto seed = test_owner_key(0x07).seed();
         t.signatures_["b.json"] = hex_lower(ed25519::sign(
             seed, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
         t.write_signatures();
       },
       R"(Changed("b.json"))"},
      {"an upper-case pubkey against a lower-case owner.pub",
       [upper_hex](ExtraFolder& t) { t.write_signatures(upper_hex); }, "WrongKey"},
      {"another key's pubkey",
       [](ExtraFolder& t) { t.write_signatures(test_owner_key(0x07).public_key_hex()); }, "WrongKey"},
      {"no pubkey",
       [](ExtraFolder& t) { write_file(t.folder() / kProfileSignaturesFile, R"({"files": {}})"); },
       "WrongKey"},
      {"a pubkey given twice",
       [owner_hex](ExtraFolder& t) {
         // Both copies hold the right key, yet a repeated member counts as absent, so even equal
         // values are refused.
         write_file(t.folder() / kProfileSignaturesFile,
                    R"({"pubkey": ")" + owner_hex + R"(", "pubkey": ")" + owner_hex + R"(", "files": {}})");
       },
       "WrongKey"},
      {"an owner.pub that is no key",
       [](ExtraFolder& t) {
         // Both files get the same text so that the comparison passes and the decoding is what
         // refuses the key.
         write_file(t.dir_.path() / kOwnerPubFile, "not-hex");
         t.write_signatures("not-hex");
       },
       "WrongKey"},
      {"an owner.pub that is no point of the curve",
       [](ExtraFolder& t) {
         // 2^255 - 18 as y: above the field prime, so no point at all.
         const std::string not_a_point = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
         write_file(t.dir_.path() / kOwnerPubFile, not_a_point);
         t.write_signatures(not_a_point);
       },
       "WrongKey"},
      {"no owner.pub",
       [](ExtraFolder& t) {
         // owner.pub is read before signatures.json, and its error text follows the prefix bare,
         // without a Bad("...") around it.
         std::filesystem::remove(t.dir_.path() / kOwnerPubFile);
         t.write_signatures();
       },
       "No such file or directory"},
      {"signatures that are no JSON",
       [](ExtraFolder& t) { write_file(t.folder() / kProfileSignaturesFile, "{\"pubkey\": "); },
       R"(Bad("unexpected end of input; expected '[', '{', or a literal at line 1 column 11"))"},
      {"a profile that does not parse",
       [](ExtraFolder& t) {
         // add_file signs this text, so it passes the signature check and gets as far as the
         // parser, which runs after it.
         t.add_file("b.json", R"({"id": "broken", "id": "again"})");
         t.write_signatures();
       },
       R"(Bad("b.json: duplicate field `id` at line 1 column 31"))"},
      {"a profile file that cannot be read",
       [](ExtraFolder& t) {
         // The name ends in .json, so the directory is listed as a profile. Reading comes before
         // the signature lookup, so the reason is Bad although no signature is listed.
         std::filesystem::create_directory(t.folder() / "dir.json");
         t.write_signatures();
       },
       R"(Bad("Is a directory"))"},
      {"a file name that needs escapes",
       [](ExtraFolder& t) {
         // The name holds a real quote, backslash and newline. Unescaped, the newline would split
         // the log line and fail the one-line check in load.
         t.add_file("q\"uo\\te\n.json", profile_text("escaped"), false);
         t.write_signatures();
       },
       R"(Unsigned("q\"uo\\te\n.json"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtraFolder fresh;
    // A good, signed profile beside the fault: it is refused with the rest.
    fresh.add_file("a.json", profile_text("fine"));
    // Runs after a.json is signed, so a case that calls write_signatures lists that file too. As
    // a.json sorts before the faulty names, it has already been accepted when the fault is met,
    // and must still be dropped.
    c.arrange(fresh);
    EXPECT_EQ(fresh.load(), std::string(kRefused) + c.reason);
    EXPECT_EQ(fresh.ids(), ExtraFolder::builtin_ids());
  }
}

}  // namespace
}  // namespace korva
