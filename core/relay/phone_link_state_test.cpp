/*
 * Checks how the text of relay.json becomes a PhoneLinkState and back. Parsing is strict about the
 * keys a link cannot work without, where a fault gives the unpaired state, and lenient about the
 * other fields, where a bad value costs only itself. Saved states are written into a temporary
 * folder, compared byte for byte and loaded again.
 */
#include "core/relay/phone_link_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

const std::string kHex32A(64, 'a');
const std::string kHex32B(64, 'b');

Key32 filled(std::uint8_t byte) {
  Key32 key{};
  key.fill(byte);
  return key;
}

// The extra text lands right behind the closing quote of sig_seed, so it must be empty or begin
// with a comma. Only d2p can be varied, which lets a case spoil one key and keep the rest valid.
std::string paired_text(const std::string& extra, const std::string& d2p = kHex32A) {
  return R"({"state":"paired","relay":"https://r.example","mb":"00112233445566778899aabbccddeeff","d2p":")" + d2p +
         R"(","p2d":")" + kHex32A + R"(","pair":")" + kHex32B + R"(","sig_seed":")" + kHex32B + "\"" + extra + "}";
}

TEST(PhoneLinkStateTest, LoadsOnlyWholeStates) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t index;  // 0 none, 1 pairing, 2 paired
  };
  // 62 digits make only 31 bytes of the 32 a key needs, and 'g' is no hex digit, so those states
  // load as unpaired; upper-case digits are accepted.
  const std::vector<Case> cases = {
      {"not json", "{", 0},
      {"not an object", "[]", 0},
      {"other state", R"({"state":"paused"})", 0},
      {"none", R"({"state":"none"})", 0},
      {"pairing", R"({"state":"pairing","dh_secret":")" + kHex32A + R"(","sig_seed":")" + kHex32B + "\"}", 1},
      {"pairing with a short seed",
       R"({"state":"pairing","dh_secret":")" + kHex32A + R"(","sig_seed":")" + kHex32B.substr(2) + "\"}", 0},
      {"pairing with a non-hex secret",
       R"({"state":"pairing","dh_secret":")" + std::string(64, 'g') + R"(","sig_seed":")" + kHex32B + "\"}", 0},
      {"paired", paired_text(""), 2},
      {"paired with a d2p of 62 characters", paired_text("", kHex32A.substr(2)), 0},
      {"paired with an upper-case key", paired_text("", std::string(64, 'A')), 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phone_link_state_from_text(c.text).index(), c.index) << c.name;
  }
}

TEST(PhoneLinkStateTest, PairedFieldsReadLeniently) {
  std::string seen = ",\"seen\":[";
  // Builds k0 to k1499 and then the number 7. The number is dropped and only the newest strings
  // stay: k476 to k1499 are 1024 entries, the oldest 476 having gone. Had the 7 taken a place, the
  // front would be k477.
  for (int i = 0; i < 1500; ++i) seen += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  seen += ",7]";
  const PhoneLinkState state = phone_link_state_from_text(paired_text(
      seen + R"(,"info_exp":[5,"x",6.5,9],"send_seq":3,"gone_since":"soon","device_pub":12,)"
             R"("passkey":["cred","MFkw",4],"last_post":-2)"));
  const auto& paired = std::get<LinkPaired>(state);
  ASSERT_EQ(paired.seen.size(), kSeenKeep);
  EXPECT_EQ(paired.seen.front(), "k476");
  EXPECT_EQ(paired.seen.back(), "k1499");
  // The text "x" and the fraction 6.5 are skipped one by one, so the whole numbers around them
  // survive.
  EXPECT_EQ(paired.info_exp, (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(paired.send_seq, 3);
  EXPECT_EQ(paired.recv_last, 0);
  EXPECT_EQ(paired.last_post, -2);
  EXPECT_FALSE(paired.gone_since);
  EXPECT_FALSE(paired.device_pub);
  // A passkey may also come as a list, read by position as id, public key and counter.
  EXPECT_EQ(paired.passkey, (Passkey{"cred", "MFkw", 4}));
  EXPECT_EQ(paired.relay, "https://r.example");
  EXPECT_EQ(paired.rp_id, "");

  // A passkey whose counter does not fit is dropped, the link kept.
  const auto bad_passkey = phone_link_state_from_text(
      paired_text(R"(,"passkey":{"id":"c","publicKeySpki":"M","signCount":-1})"));
  EXPECT_FALSE(std::get<LinkPaired>(bad_passkey).passkey);
}

TEST(PhoneLinkStateTest, SavesSortedPrettyTextReadableByTheUserAlone) {
  testing::TempDir dir;
  LinkPaired paired;
  paired.relay = "http://localhost:8790";
  paired.mb = "00112233445566778899aabbccddeeff";
  paired.d2p = filled(1);
  paired.p2d = filled(2);
  paired.pair = filled(3);
  paired.sig_seed = filled(4);
  paired.send_seq = 5;
  paired.recv_last = 6;
  paired.rp_id = "localhost";
  paired.origin = "http://localhost:8790";
  paired.passkey = Passkey{"cred", "MFkw", 9};
  paired.seen = {"s1"};
  paired.info_exp = {100};
  paired.last_post = 1750000000;
  save_phone_link_state(dir.path(), paired);

  const std::string text = read_file_text(phone_link_state_path(dir.path())).value();
  // Compared byte for byte: keys in alphabetical order, two-space indent, no newline at the end,
  // and unset optional fields written as null rather than left out.
  EXPECT_EQ(text,
            "{\n"
            "  \"d2p\": \"0101010101010101010101010101010101010101010101010101010101010101\",\n"
            "  \"device_pub\": null,\n"
            "  \"gone_since\": null,\n"
            "  \"info_exp\": [\n"
            "    100\n"
            "  ],\n"
            "  \"last_post\": 1750000000,\n"
            "  \"mb\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"origin\": \"http://localhost:8790\",\n"
            "  \"p2d\": \"0202020202020202020202020202020202020202020202020202020202020202\",\n"
            "  \"pair\": \"0303030303030303030303030303030303030303030303030303030303030303\",\n"
            "  \"passkey\": {\n"
            "    \"id\": \"cred\",\n"
            "    \"publicKeySpki\": \"MFkw\",\n"
            "    \"signCount\": 9\n"
            "  },\n"
            "  \"recv_last\": 6,\n"
            "  \"relay\": \"http://localhost:8790\",\n"
            "  \"rp_id\": \"localhost\",\n"
            "  \"seen\": [\n"
            "    \"s1\"\n"
            "  ],\n"
            "  \"send_seq\": 5,\n"
            "  \"sig_seed\": \"0404040404040404040404040404040404040404040404040404040404040404\",\n"
            "  \"state\": \"paired\"\n"
            "}");
  struct stat info {};
  ASSERT_EQ(::stat(phone_link_state_path(dir.path()).c_str(), &info), 0);
  // The mask leaves the permission bits without the file type; 0600 is read and write for the
  // owner only, needed as the file holds the link's keys.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_phone_link_state(dir.path()), PhoneLinkState(paired));

  save_phone_link_state(dir.path(), LinkUnpaired{});
  EXPECT_EQ(read_file_text(phone_link_state_path(dir.path())).value(), "{\n  \"state\": \"none\"\n}");
}

TEST(PhoneLinkStateTest, GoneFlagIsReadFromTheFileAsItIs) {
  testing::TempDir dir;
  EXPECT_FALSE(phone_link_gone_flag(dir.path()));
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // flag is read.
  std::ofstream(phone_link_state_path(dir.path())) << R"({"state":"none","gone_at_relay":true})";
  EXPECT_TRUE(phone_link_gone_flag(dir.path()));
  std::ofstream(phone_link_state_path(dir.path())) << R"({"state":"none","gone_at_relay":"yes"})";
  // Only a JSON true counts; the text "yes" does not.
  EXPECT_FALSE(phone_link_gone_flag(dir.path()));
}

}  // namespace
}  // namespace korva
