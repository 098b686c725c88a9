/*
 * Round-trips sections through pem_text and read_pem_sections, then feeds the reader malformed
 * texts and compares its exact error messages. Valid sections are built with the writer, so a
 * change in its layout shows up in the reading checks as well.
 */
#include "core/foundation/pem.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(PemTest, WritesAndReadsSections) {
  // A hundred bytes encode to 136 base64 characters, which wrap into lines of 64, 64 and 8, so the
  // reader has to join lines to get them back.
  const Bytes der(100, 0xab);
  const std::string one = pem_text("CERTIFICATE", der);
  EXPECT_TRUE(one.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(one.ends_with("\n-----END CERTIFICATE-----\n"));
  const std::string text = "junk before\n" + pem_text("PRIVATE KEY", Bytes{1, 2, 3}) + "between\r\n" + one;
  const auto sections = read_pem_sections(text);
  ASSERT_TRUE(sections) << sections.error();
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].label, "PRIVATE KEY");
  EXPECT_EQ((*sections)[0].der, (Bytes{1, 2, 3}));
  EXPECT_EQ((*sections)[1].label, "CERTIFICATE");
  EXPECT_EQ((*sections)[1].der, der);
  // CR LF line ends read the same.
  std::string crlf;
  for (char c : one) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(read_pem_sections(crlf).value().at(0).der, der);
  EXPECT_TRUE(read_pem_sections("").value().empty());
  EXPECT_TRUE(read_pem_sections("no sections here\n").value().empty());
}

TEST(PemTest, RefusesBrokenSections) {
  // The three base64 cases fail for different reasons: a character outside the alphabet, a length
  // of three where padded base64 needs a multiple of four, and padding before the end.
  const std::pair<std::string, std::string> cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", "section end \"-----END CERTIFICATE-----\" missing"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "section \"CERTIFICATE\" is not closed by its own end line"},
      {"-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----\n", "section \"CERTIFICATE\" is not valid base64"},
      {"-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n", "section \"CERTIFICATE\" is not valid base64"},
      {"-----BEGIN CERTIFICATE-----\nA=AA\n-----END CERTIFICATE-----\n", "section \"CERTIFICATE\" is not valid base64"},
  };
  for (const auto& [text, want] : cases) {
    const auto got = read_pem_sections(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want);
  }
  // Reading stops after the sections asked for, so a broken later one does
  // not matter then.
  const std::string first = pem_text("KEY", Bytes{9}) + "-----BEGIN X-----\n";
  // Without a limit the unclosed X section fails the whole read, and the good KEY section before
  // it is not returned.
  EXPECT_FALSE(read_pem_sections(first));
  EXPECT_EQ(read_pem_sections(first, 1).value().size(), 1u);
}

}  // namespace
}  // namespace korva
