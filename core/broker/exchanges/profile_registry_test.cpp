/*
 * Checks the order of ids and headers, the single parse under threads, which extra profiles are
 * let in, and the undo handles made from replies and orders. Helpers write a profile as JSON text
 * and read it with the program's own parser. Tests that add profiles do so on a ProfileRegistry of
 * their own, so nothing they add reaches the process-wide one, which the table of handles reads.
 */
#include "core/broker/exchanges/profile_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// Writes the id with a blank after the colon, the form add_extra_profiles searches for. The
// arguments are pasted in unescaped, and headers must be a JSON array. The text ends with the
// outer closing brace, which the last test relies on to insert a further section.
std::string profile_text(std::string_view id, std::string_view name = "Test",
                         std::string_view headers = R"(["x-test-key"])") {
  std::string out = "{\n  \"id\": \"";
  out += id;
  out += "\",\n  \"name\": \"";
  out += name;
  out += R"(",
  "hosts": {"live": "https://example.test"},
  "key_format": "key:secret",
  "stand_in_headers": )";
  out += headers;
  out += R"(,
  "sign": {"family": "hmac"},
  "endpoints": []
})";
  return out;
}

// A text that does not parse marks the test as failed and gives an empty profile, so the caller
// can go on. The message asks for the error only on failure, when there is one.
Profile profile(std::string_view id, std::string_view name = "Extra") {
  auto p = profile_from_json_text(profile_text(id, name));
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : Profile{};
}

std::vector<std::string> builtin_texts() {
  std::vector<std::string> texts;
  for (std::string_view text : builtin_profile_texts()) texts.emplace_back(text);
  return texts;
}

Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Json();
}

TEST(ProfileRegistryTest, BuiltInsAreListedByIdAndSharedWithoutCopies) {
  // The texts are given as zulu, alpha, mike, so ascending output shows that the ids are sorted
  // and not kept in the order given.
  ProfileRegistry registry({profile_text("zulu", "Z", R"(["z-1", "z-2"])"), profile_text("alpha", "A", "[]"),
                            profile_text("mike", "M", R"(["m-1"])")});
  EXPECT_EQ(registry.profile_ids(), (std::vector<std::string>{"alpha", "mike", "zulu"}));
  EXPECT_EQ(registry.stand_in_header_names(), (std::vector<std::string>{"m-1", "z-1", "z-2"}));

  const auto first = registry.lookup_profile("mike");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "M");
  EXPECT_EQ(registry.lookup_profile("mike").get(), first.get());
  // Ids match exactly.
  EXPECT_FALSE(registry.lookup_profile("Mike"));
  EXPECT_FALSE(registry.lookup_profile("mik"));
  EXPECT_FALSE(registry.lookup_profile(""));
}

TEST(ProfileRegistryTest, ConcurrentFirstUsersShareOneParse) {
  ProfileRegistry registry(builtin_texts());
  std::vector<const Profile*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element, so no lock is needed, and the joins come before the
    // reads. The raw pointers stay valid because the registry outlives the threads and nothing
    // replaces its profiles.
    threads.emplace_back([&registry, &seen, i] { seen[i] = registry.lookup_profile("kraken").get(); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const Profile* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ProfileRegistryTest, ExtraProfilesNeverReplaceABuiltInOne) {
  ProfileRegistry registry(builtin_texts());
  auto added = registry.add_extra_profiles({profile("kraken", "Fake Kraken"), profile("krakenx", "Kraken X"),
                                            profile("okx"), profile("Kraken", "Upper")});
  ASSERT_TRUE(added) << added.error();
  // Ids differ byte for byte: "krakenx" and "Kraken" are new ids.
  EXPECT_EQ(*added, (std::vector<std::string>{"krakenx", "Kraken"}));
  EXPECT_EQ(registry.lookup_profile("kraken")->name, "Kraken Spot");
  EXPECT_EQ(registry.lookup_profile("okx")->name, "OKX");
  EXPECT_EQ(registry.lookup_profile("krakenx")->name, "Kraken X");
  // The 12 built-in ids plus krakenx and Kraken make 14.
  EXPECT_EQ(registry.profile_ids().size(), 14u);
  // The new profile's stand-in header joins the list in id order.
  const std::vector<std::string> headers = registry.stand_in_header_names();
  // One comes from krakenx and one from Kraken; the two dropped profiles carry the same header and
  // would have raised the count to 4.
  EXPECT_EQ(std::count(headers.begin(), headers.end(), "x-test-key"), 2);
}

TEST(ProfileRegistryTest, ALaterExtraProfileReplacesAnEarlierOneAndBothAreListed) {
  ProfileRegistry registry({profile_text("base")});
  auto added = registry.add_extra_profiles({profile("dup", "First"), profile("other"), profile("dup", "Second")});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (std::vector<std::string>{"dup", "other", "dup"}));
  EXPECT_EQ(registry.lookup_profile("dup")->name, "Second");

  // A second call can replace extras from the first as well, since only the ids of built-in texts
  // are protected.
  added = registry.add_extra_profiles({profile("dup", "Third")});
  ASSERT_TRUE(added);
  EXPECT_EQ(registry.lookup_profile("dup")->name, "Third");
}

TEST(ProfileRegistryTest, ABuiltInIdIsProtectedEvenWhenItsTextWritesTheIdOtherwise) {
  // The search for "id": "<id>" is what the built-in texts promise; an id
  // registered from a text written without the blank stays protected too.
  ProfileRegistry registry({R"({"id":"tight","name":"T","hosts":{"live":"x"},"key_format":"k",
                               "stand_in_headers":[],"sign":{"family":"f"},"endpoints":[]})"});
  auto added = registry.add_extra_profiles({profile("tight", "Replaced")});
  ASSERT_TRUE(added);
  // The text search finds nothing here, so the empty list rests on the id that start() stored in
  // builtin_ids_.
  EXPECT_TRUE(added->empty());
  EXPECT_EQ(registry.lookup_profile("tight")->name, "T");
}

TEST(CancelHandleTest, ValuesFromTheReplyAndTheOrderJoinTheKind) {
  struct Case {
    std::string kind;
    std::string reply;
    std::string order;
    std::optional<std::string> handle;
  };
  const std::string max_value(80, 'a');
  // The 80-character value just fits, and one more a makes 81, which is refused. A number goes in
  // by its text, so 1.5 passes, the dot being allowed. A pair given twice in the order yields no
  // handle, even though both values are well formed. Among the kinds, okx lacks the suffix,
  // OKX-order names an id that differs in case, and -order leaves an empty id.
  const std::vector<Case> cases = {
      {"okx-order", R"({"code":"0","data":[{"ordId":7,"sCode":"0"}]})", R"({"pair":"BTC-USDT"})",
       "okx-order:BTC-USDT:7"},
      {"kraken-order", R"({"error":[],"result":{"txid":["OQCLML-BW3P3-BUCMWZ"]}})", "null",
       "kraken-order:OQCLML-BW3P3-BUCMWZ"},
      {"bitfinex-order", R"([1567590617442,"on-req",null,null,[[987,null,1567590617439]],null,"SUCCESS"])", "null",
       "bitfinex-order:987"},
      {"binance-order", R"({"symbol":"BTCUSDT","orderId":28})", "null", "binance-order:BTCUSDT:28"},
      {"kraken-order", R"({"result":{"txid":[")" + max_value + R"("]}})", "null", "kraken-order:" + max_value},
      // Values that could not travel safely in a path or body give no handle.
      {"kraken-order", R"({"result":{"txid":[")" + max_value + R"(a"]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":["OQ CL"]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":["OQ/CL"]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":["OQ\u00e9CL"]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":["OQ:CL"]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":[""]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":[null]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":[]}})", "null", std::nullopt},
      {"kraken-order", R"({"result":{"txid":[1.5]}})", "null", "kraken-order:1.5"},
      {"okx-order", R"({"data":[{"ordId":7}]})", R"({"pair":""})", std::nullopt},
      {"okx-order", R"({"data":[{"ordId":7}]})", R"({"pair":null})", std::nullopt},
      {"okx-order", R"({"data":[{"ordId":7}]})", "null", std::nullopt},
      {"okx-order", R"({"data":[{"ordId":7}]})", R"({"pair":"BTC-USDT","pair":"ETH-USDT"})", std::nullopt},
      {"okx-order", R"({"data":[]})", R"({"pair":"BTC-USDT"})", std::nullopt},
      // The kind must name a registered profile with a cancel section.
      {"okx", R"({"data":[{"ordId":7}]})", R"({"pair":"BTC-USDT"})", std::nullopt},
      {"OKX-order", R"({"data":[{"ordId":7}]})", R"({"pair":"BTC-USDT"})", std::nullopt},
      {"nowhere-order", R"({"id":"1"})", "null", std::nullopt},
      {"-order", R"({"id":"1"})", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cancel_handle_for(c.kind, parsed(c.reply), parsed(c.order)), c.handle) << c.kind << " " << c.reply;
  }
}

TEST(CancelHandleTest, AProfileWithoutCancelOrWithAnUnknownEntryGivesNoHandle) {
  std::string no_cancel = profile_text("plain");
  std::string odd_entry = profile_text("odd");
  // The last closing brace is that of the outer object, so the section lands inside it as its last
  // member.
  odd_entry.insert(odd_entry.rfind('}'), R"(, "cancel": {"handle": ["res:id", "body:id"],
    "request": {"method": "POST", "path": "/c", "content_type": "application/json"}, "ok": []})");
  std::string good = profile_text("good");
  good.insert(good.rfind('}'), R"(, "cancel": {"handle": ["res:id", "req:pair"],
    "request": {"method": "POST", "path": "/c", "content_type": "application/json"}, "ok": []})");
  ProfileRegistry registry({no_cancel, odd_entry, good});
  const Json reply = parsed(R"({"id":"A1"})");
  const Json order = parsed(R"({"pair":"X.Y"})");
  EXPECT_EQ(cancel_handle_for(registry, "plain-order", reply, order), std::nullopt);
  // res:id alone would yield A1, yet the unknown prefix of body:id drops the whole handle instead
  // of returning odd-order:A1.
  EXPECT_EQ(cancel_handle_for(registry, "odd-order", reply, order), std::nullopt);
  EXPECT_EQ(cancel_handle_for(registry, "good-order", reply, order), "good-order:A1:X.Y");
}

}  // namespace
}  // namespace korva
