/*
 * Checks the wording and the record separately, each against literal expected values. The sentence
 * cases run from a table and cover near misses of the known source names; the record cases are
 * compared as whole structs, so a wrong field anywhere fails the comparison.
 */
#include "core/engine/provenance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

TEST(Provenance, Sentences) {
  struct Case {
    Origin origin;
    std::optional<std::int64_t> receipt;
    std::string sentence;
  };
  // Receipts 0 and -1 show that any present number is printed as it is. The rows from user to
  // unknown pass 3 to show that it is left out of their sentences.
  const std::vector<Case> cases = {
      {Origin::untrusted("web"), 42, "it first appeared in a web page (read #42)"},
      {Origin::untrusted("message:alice"), std::nullopt, "it first appeared in a message from someone else (alice)"},
      {Origin::untrusted("Web"), std::nullopt, "it first appeared in a tool result (Web)"},
      {Origin::untrusted("message:"), std::nullopt, "it first appeared in a message from someone else ()"},
      {Origin::untrusted("file"), 0, "it first appeared in a file (read #0)"},
      {Origin::untrusted("shell"), -1, "it first appeared in a command's output (read #-1)"},
      {Origin::untrusted("web "), std::nullopt, "it first appeared in a tool result (web )"},
      {Origin::sensitive("secret-file"), 7, "it comes from private content (secret-file) (read #7)"},
      {Origin::sensitive(""), std::nullopt, "it comes from private content ()"},
      {Origin::user(), 3, "you typed it"},
      {Origin::rule(), 3, "it is in your rules"},
      {Origin::mandate(), 3, "it is in this task's grant"},
      {Origin::answer(), 3, "you approved it before"},
      {Origin::unknown(), 3, "Korva has not seen it anywhere before"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provenance_sentence(c.origin, c.receipt), c.sentence) << c.origin.source;
  }
}

TEST(Provenance, Records) {
  EXPECT_EQ(provenance_record("r1", Origin::rule(), std::nullopt), (Provenance{"r1", "rule", "", std::nullopt}));
  // The record keeps the full source "message:bob", where the sentence would cut it to "bob".
  EXPECT_EQ(provenance_record("x@y", Origin::untrusted("message:bob"), 12),
            (Provenance{"x@y", "untrusted", "message:bob", 12}));
  EXPECT_EQ(provenance_record("k", Origin::sensitive("vault"), std::nullopt),
            (Provenance{"k", "sensitive", "vault", std::nullopt}));
  // An empty value is accepted, and receipt 5 is kept although the sentence for this kind omits
  // it.
  EXPECT_EQ(provenance_record("", Origin::unknown(), 5), (Provenance{"", "unknown", "", 5}));
}

}  // namespace
}  // namespace korva
