#include "core/proof/report_pdf.hpp"
#include "core/proof/report_html.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "testing/data_folder_builder.hpp"
#include "testing/golden_file.hpp"
#include "testing/proof_records.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::sign_sample;

std::string pdf_of(const testing::SampleProof& s, bool key_compared, std::optional<Audience> audience) {
  return pdf_page(s.view(), s.hash(), key_compared, audience);
}

// The text lines of one BT ... ET block that starts with `opening`, as the
// strings of its "Tj" operators, undone from nothing: escapes stay.
std::vector<std::string> shown_lines(const std::string& pdf, std::string_view opening) {
  std::vector<std::string> lines;
  std::size_t at = pdf.find(opening);
  if (at == std::string::npos) return lines;
  const std::size_t end = pdf.find("ET\n", at);
  while (true) {
    const std::size_t open = pdf.find('(', at);
    if (open == std::string::npos || open > end) break;
    const std::size_t close = pdf.find(") Tj T*\n", open);
    lines.push_back(pdf.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return lines;
}

std::size_t parse_number(const std::string& text, std::size_t at) {
  return static_cast<std::size_t>(std::strtoull(text.c_str() + at, nullptr, 10));
}

TEST(ReportPdfTest, AsciiAndEscapes) {
  struct Case {
    std::string in;
    std::string ascii;
  };
  const Case cases[] = {
      {"12 went fine \u00b7 3", "12 went fine ? 3"},
      {"person\u2019s", "person?s"},
      {"\u201cq\u201d \u2026", "?q? ?"},
      {"\U0001F600!", "?!"},          // one "?" per character, not per byte
      {"\x7f~", "?~"},                // U+007F itself is replaced
      {"a\xff" "b\xe2\x80", "a?b??"},  // broken UTF-8: one "?" per stray byte
  };
  for (const Case& c : cases) EXPECT_EQ(pdf_ascii(c.in), c.ascii) << c.in;
  EXPECT_EQ(pdf_escape("a(b)c\\d"), "a\\(b\\)c\\\\d");
  EXPECT_EQ(pdf_escape("\\("), "\\\\\\(");
}

TEST(ReportPdfTest, FileStructureIsExact) {
  const testing::SampleProof s = sign_sample(testing::sample_month_payload(), testing::test_owner_key());
  const std::string pdf = pdf_of(s, true, Audience::Auditor);
  ASSERT_TRUE(pdf.starts_with("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
  ASSERT_TRUE(pdf.ends_with("\n%%EOF\n"));

  const std::size_t xref = pdf.rfind("\nxref\n") + 1;
  const std::size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  EXPECT_EQ(parse_number(pdf, startxref + 10), xref);
  const std::string_view xref_head = "xref\n0 7\n0000000000 65535 f \n";
  ASSERT_EQ(pdf.compare(xref, xref_head.size(), xref_head), 0);
  for (int n = 1; n <= 6; ++n) {
    const std::size_t entry = xref + xref_head.size() + static_cast<std::size_t>(n - 1) * 20;
    EXPECT_EQ(pdf.compare(entry + 10, 10, " 00000 n \n"), 0) << n;
    const std::size_t offset = parse_number(pdf, entry);
    const std::string opening = std::to_string(n) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(offset, opening.size(), opening), 0) << "object " << n << " at " << offset;
  }
  EXPECT_NE(pdf.find("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n"), std::string::npos);

  const std::size_t length_at = pdf.find("<< /Length ");
  const std::size_t length = parse_number(pdf, length_at + 11);
  const std::size_t stream = pdf.find(" >>\nstream\n", length_at) + 11;
  const std::size_t endstream = pdf.find("endstream\nendobj\n", stream);
  EXPECT_EQ(endstream - stream, length);
  EXPECT_EQ(pdf.compare(endstream - 3, 3, "ET\n"), 0);

  EXPECT_NE(pdf.find("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"), std::string::npos);
  EXPECT_NE(pdf.find("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"), std::string::npos);
}

TEST(ReportPdfTest, MonthTextLines) {
  const testing::SampleProof s = sign_sample(testing::sample_month_payload(), testing::test_owner_key());
  const std::string pdf = pdf_of(s, true, Audience::Client);
  EXPECT_NE(pdf.find("0 g BT /F1 12 Tf 14 TL 50 790 Td\n/F1 22 Tf 28 TL\n(Proof Report) Tj T*\n"
                     "/F1 12 Tf 18 TL\n(March 2025) Tj T*\n/F1 11 Tf 15 TL\n() Tj T*\n(Period: 1 to 31 March 2025) Tj T*\n"),
            std::string::npos);
  const std::vector<std::string> lines = shown_lines(pdf, "0 g BT /F1 12 Tf");
  const auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("   12 went fine ? 3 asked a person ? 0 stopped"));
  EXPECT_TRUE(has("Signed by: ed25519 " + s.doc.pubkey.substr(0, 4) + "?" + s.doc.pubkey.substr(60)));
  EXPECT_TRUE(has("For: A client"));
  // The left column wraps at 70 into three lines.
  const auto left = std::find(lines.begin(), lines.end(), "What this report shows");
  ASSERT_NE(left, lines.end());
  ASSERT_LT(left + 3, lines.end());
  EXPECT_TRUE(left[3].ends_with("person?s answer.")) << left[3];
  EXPECT_EQ(left[4], "What it does not show");
  EXPECT_EQ(lines.back(), "   of the signed record.");  // the cover note wraps at 70 too

  const std::string without = pdf_of(s, true, std::nullopt);
  EXPECT_EQ(without.find("(For: "), std::string::npos);
}

TEST(ReportPdfTest, SignatureBoxAndFooter) {
  const OwnerKey other = testing::test_owner_key(0x07);
  const testing::SampleProof s = sign_sample(testing::sample_day_payload(), other);
  const std::vector<std::string> box = shown_lines(pdf_of(s, false, std::nullopt), "BT /F2 9 Tf 335 535 Td 13 TL\n");
  const std::vector<std::string> expected = {
      "Signature valid when this PDF was made.",
      "Signed by the key below.",
      "Signer key: " + other.public_key_hex().substr(0, 16),
      "SHA-256 of the record:",
      s.sha256.substr(0, 32),
      s.sha256.substr(32),
  };
  EXPECT_EQ(box, expected);
  EXPECT_EQ(shown_lines(pdf_of(s, true, std::nullopt), "BT /F2 9 Tf")[1], "Signed by this computer's key.");

  const std::vector<std::string> footer = shown_lines(pdf_of(s, false, std::nullopt), "BT /F1 10 Tf 12 TL 50 120 Td\n");
  ASSERT_EQ(footer.size(), 4u);
  EXPECT_EQ(footer[1], "Korva.");
  EXPECT_TRUE(footer[3].starts_with("proof verify")) << footer[3];
  EXPECT_EQ(footer[3], "proof verify <file>.json");
}

TEST(ReportPdfTest, DayLinesAreEscaped) {
  const testing::SampleProof s = sign_sample(testing::sample_day_payload(), testing::test_owner_key());
  const std::string pdf = pdf_of(s, true, std::nullopt);
  EXPECT_NE(pdf.find("(  Helper \\(beta\\) \\\\ night: 3 / 1 / 0) Tj T*\n"), std::string::npos);
  EXPECT_NE(pdf.find("/F1 22 Tf 28 TL\n(Your day with Korva) Tj T*\n/F1 12 Tf 18 TL\n(7 Mar 2025) Tj T*\n"),
            std::string::npos);
}

TEST(ReportPdfTest, PictureOperators) {
  HashBytes h{};
  h[1] = 1;  // one dot
  const std::string picture = pdf_picture(h);
  EXPECT_TRUE(picture.starts_with("q\n542.9 665 m 542.9 721.83 "));
  // The largest background disc in the gradient's outer colour, the smallest
  // at 2 percent of the half side in its centre colour.
  EXPECT_NE(picture.find("W n\n0.020 0.024 0.051 rg\n545 675.5 m "), std::string::npos);
  EXPECT_NE(picture.find("0.078 0.110 0.271 rg\n442.1 675.5 m "), std::string::npos);
  EXPECT_NE(picture.find("f\nQ\n1 J 1 j\n1.47 w\n"), std::string::npos);
  // The hexagon, filled and stroked with the colours blended over the background.
  EXPECT_NE(picture.find("0.097 0.116 0.181 rg\n"), std::string::npos);
  EXPECT_NE(picture.find("h f\n1.05 w 0.602 0.683 0.733 RG\n"), std::string::npos);
  EXPECT_NE(picture.find("0.847 0.957 1.000 rg\n"), std::string::npos);
  EXPECT_TRUE(picture.ends_with("0.84 w 0.173 0.212 0.421 RG\n541.85 665 m 541.85 721.25 "
                                "496.25 766.85 440 766.85 c 383.75 766.85 338.15 721.25 338.15 665 c 338.15 608.75 "
                                "383.75 563.15 440 563.15 c 496.25 563.15 541.85 608.75 541.85 665 c h\nS\n"));
  std::size_t pieces = 0;
  for (std::size_t at = picture.find(" RG\n"); at != std::string::npos; at = picture.find(" RG\n", at + 1)) ++pieces;
  EXPECT_EQ(pieces, 480u + 64u + 2u);  // ring pieces, ticks, the hexagon's outline and the rim
  // One dot: a filled circle at the picture's (a + 5.775, a).
  EXPECT_NE(picture.find("rg\n447.45 665 m "), std::string::npos);
}

// The golden files were opened once in a PDF viewer and compared with the
// HTML pages of the same records.
TEST(ReportPdfTest, GoldenFilesOfADayAWeekAndAMonth) {
  const OwnerKey key = testing::test_owner_key();
  const std::filesystem::path dir = std::filesystem::path(KORVA_SOURCE_DIR) / "core/proof/testdata";
  testing::expect_golden(dir, "day-2025-03-07.pdf", pdf_of(sign_sample(testing::sample_day_payload(), key), true,
                                                           std::nullopt));
  testing::expect_golden(dir, "week-2025-W10.pdf", pdf_of(sign_sample(testing::sample_week_payload(), key), false,
                                                          std::nullopt));
  testing::expect_golden(dir, "month-2025-03.pdf", pdf_of(sign_sample(testing::sample_month_payload(), key), true,
                                                          Audience::Client));
}

TEST(ReportPdfTest, CheckedRecordsDrawOnlyAFingerprintOfSixtyFourHexDigits) {
  const testing::SampleProof s = sign_sample(testing::sample_week_payload(), testing::test_owner_key());
  CheckedProof checked{s.label, s.sha256, s.doc.pubkey, s.payload, s.kind, 1740960000, 1741564800};
  EXPECT_EQ(pdf_report(checked, true, std::nullopt), pdf_of(s, true, std::nullopt));
  EXPECT_EQ(html_report(s.doc, checked, false, std::nullopt), html_page(s.doc, s.view(), s.hash(), false, std::nullopt));

  for (const std::string bad : {s.sha256.substr(1), s.sha256 + "0", "z" + s.sha256.substr(1), std::string()}) {
    checked.sha256 = bad;
    const auto pdf = pdf_report(checked, true, std::nullopt);
    ASSERT_FALSE(pdf.has_value()) << bad;
    EXPECT_EQ(pdf.error().text(), "Malformed(\"sha256\")");
    const auto html = html_report(s.doc, checked, true, std::nullopt);
    ASSERT_FALSE(html.has_value()) << bad;
    EXPECT_EQ(html.error(), ProofCheckError::malformed("sha256"));
  }
}

TEST(ReportPdfTest, StoredRecordsAreCheckedBeforeEitherReport) {
  const OwnerKey owner = testing::test_owner_key();
  const std::string owner_pub = owner.public_key_hex();
  const testing::SampleProof s = sign_sample(testing::sample_month_payload(), owner);

  // Without a key to compare, and with the signer's own key.
  EXPECT_EQ(html_report(s.doc, std::nullopt, std::nullopt), html_page(s.doc, s.view(), s.hash(), false, std::nullopt));
  EXPECT_EQ(pdf_report(s.doc, std::nullopt, std::nullopt), pdf_of(s, false, std::nullopt));
  const auto page = html_report(s.doc, owner_pub, Audience::Insurer);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("signed by this computer's key."), std::string::npos);
  EXPECT_EQ(pdf_report(s.doc, owner_pub, Audience::Insurer), pdf_of(s, true, Audience::Insurer));

  // Another expected key, a changed payload and a record that is not a proof.
  const std::string other_pub = testing::test_owner_key(0x07).public_key_hex();
  SignedDoc changed = s.doc;
  changed.payload.replace(changed.payload.find("\"allowed\":12"), 13, "\"allowed\":13");
  Json not_a_proof = testing::sample_month_payload();
  not_a_proof.set("kind", "halvion.korva.proof-year");
  struct Case {
    SignedDoc doc;
    std::optional<std::string_view> expected;
    ProofCheckError error;
  };
  const Case cases[] = {
      {s.doc, other_pub, ProofCheckError::other_signer()},
      {changed, std::nullopt, ProofCheckError::bad_signature()},
      {sign_sample(not_a_proof, owner).doc, std::nullopt, ProofCheckError::not_a_proof()},
  };
  for (const Case& c : cases) {
    const auto html = html_report(c.doc, c.expected, std::nullopt);
    ASSERT_FALSE(html.has_value());
    EXPECT_EQ(html.error(), c.error) << html.error().text();
    const auto pdf = pdf_report(c.doc, c.expected, Audience::Client);
    ASSERT_FALSE(pdf.has_value());
    EXPECT_EQ(pdf.error(), c.error) << pdf.error().text();
  }
}

// qpdf reads each file the way a strict PDF reader does and reports any
// repair it had to make.
TEST(ReportPdfTest, QpdfFindsNothingToRepair) {
  const testing::TempDir dir;
  const OwnerKey key = testing::test_owner_key();
  const testing::SampleProof records[] = {
      sign_sample(testing::sample_day_payload(), key),
      sign_sample(testing::sample_week_payload(), key),
      sign_sample(testing::sample_month_payload(), key),
  };
  for (const testing::SampleProof& s : records) {
    const std::filesystem::path file = dir.path() / (s.label + ".pdf");
    std::ofstream(file, std::ios::binary) << pdf_of(s, true, Audience::Yourself);
    const std::string command = "qpdf --check '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << s.label << ":\n" << output;
    EXPECT_NE(output.find("No syntax or stream encoding errors found"), std::string::npos) << output;
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace korva
