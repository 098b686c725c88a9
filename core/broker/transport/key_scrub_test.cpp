/*
 * Checks that a key is found and replaced in the encodings a reply may carry it in, and that text
 * without the key comes back unchanged. The base64 and hex bodies are built with the same codec
 * functions that key_forms uses, so the cases test where the key lies within the encoded text
 * rather than the codec itself.
 */
#include "core/broker/transport/key_scrub.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

// The '/', '+' and '=' make the JSON-escaped and URL-encoded forms differ from the plain key; a
// purely alphanumeric key would leave those cases testing nothing new.
constexpr std::string_view kKey = "sk_live_51Hq/zX+real=Key9";
constexpr std::string_view kMark = "korva-standin-0000";

std::string b64(std::string_view text) {
  return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string b64url(std::string_view text) {
  return base64url_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// In the header line case the key follows 22 bytes, and 22 mod 3 is 1, so the offset 1 form must
// match. For basic auth, 24 of the key's 25 bytes fill eight whole groups, giving 32 characters
// that the ":" cannot alter.
TEST(KeyScrub, EveryUsualEncodingOfTheKeyIsReplaced) {
  const std::string key(kKey);
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"as written", "{\"error\":\"Invalid API Key provided: Bearer " + key + "\"}"},
      {"json escaped", "{\"error\":\"key sk_live_51Hq\\/zX+real=Key9 refused\"}"},
      {"url encoded", "{\"next\":\"https://x.test/?key=sk_live_51Hq%2FzX%2Breal%3DKey9&a=1\"}"},
      {"url encoded, lower hex", "{\"next\":\"?key=sk_live_51Hq%2fzX%2breal%3dKey9\"}"},
      {"base64", "{\"echo\":\"" + b64(key) + "\"}"},
      {"base64url", "{\"echo\":\"" + b64url(key) + "\"}"},
      {"basic auth", "{\"got\":\"Basic " + b64(key + ":") + "\"}"},
      {"base64 inside a longer text, offset 1", "{\"echo\":\"" + b64("a" + key + "tail") + "\"}"},
      {"base64 inside a longer text, offset 2", "{\"echo\":\"" + b64("ab" + key + "tail") + "\"}"},
      {"base64 of a header line", "{\"echo\":\"" + b64("Authorization: Bearer " + key) + "\"}"},
      {"hex", "{\"echo\":\"" + hex_lower(std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(key.data()), key.size())) + "\"}"},
      {"twice", key + " and " + key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the checks below could pass on a body that never held the key.
    ASSERT_TRUE(holds_key(c.body, kKey));
    const std::string scrubbed = scrub_key(c.body, kKey, kMark);
    EXPECT_FALSE(holds_key(scrubbed, kKey)) << scrubbed;
    EXPECT_NE(scrubbed.find(kMark), std::string::npos) << scrubbed;
    // No run of the key's own characters survives either.
    EXPECT_EQ(scrubbed.find("real=Key9"), std::string::npos) << scrubbed;
  }
}

TEST(KeyScrub, TextWithoutTheKeyIsLeftAsItIs) {
  // The note shares the prefix "sk_live_" with the key, but a form matches only as a whole.
  const std::string body = "{\"id\":\"ch_1\",\"amount\":500,\"note\":\"sk_live_other\"}";
  EXPECT_FALSE(holds_key(body, kKey));
  EXPECT_EQ(scrub_key(body, kKey, kMark), body);
  EXPECT_EQ(scrub_key(body, "", kMark), body);
  // A short key is still removed as written.
  EXPECT_EQ(scrub_key("a abc b", "abc", "X"), "a X b");
  // A mark that holds the key does not loop.
  EXPECT_EQ(scrub_key("abcdefghij", "abcdefghij", "<abcdefghij>"), "<abcdefghij>");
}

}  // namespace
}  // namespace korva
