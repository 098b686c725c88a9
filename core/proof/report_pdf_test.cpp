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

// What the content stream draws, read back the way a PDF reader reads it:
// each shown string with its font, size and position, and the extent of
// every path.
struct DrawnString {
  std::size_t block = 0;  // which BT ... ET block of the stream, from 0
  bool courier = false;
  double size = 0;
  double x = 0;
  double y = 0;
  std::string text;  // the string's bytes, escapes undone

  // The box the glyphs can cover: the advance widths across, the font's
  // bounding box from below the baseline to above it.
  double left() const { return x; }
  double right() const { return x + pdf_text_width(text, courier ? PdfFont::Courier : PdfFont::Helvetica, size); }
  double bottom() const { return y - (courier ? 250 : 225) * size / 1000; }
  double top() const { return y + (courier ? 805 : 931) * size / 1000; }
};

struct Box {
  double left, bottom, right, top;
};

struct DrawnPage {
  std::vector<DrawnString> strings;
  Box paths{1e9, 1e9, -1e9, -1e9};  // every path point, widened by half the line width
  bool has_paths = false;
};

std::string content_stream(const std::string& pdf) {
  const std::size_t start = pdf.find(" >>\nstream\n") + 11;
  const std::size_t end = pdf.find("endstream\nendobj\n", start);
  return pdf.substr(start, end - start);
}

// A small reader of the operators the page uses: BT, ET, Tf, Tm, Td, TL, T*
// and Tj for text; m, l, c, w, W, n, f, S, q and Q for paths. Any other
// operator is taken as having no effect on where things are drawn.
DrawnPage read_page(const std::string& pdf) {
  const std::string stream = content_stream(pdf);
  DrawnPage page;
  std::vector<double> numbers;
  std::string last_string;
  bool courier = false;
  double size = 0;
  double leading = 0;
  double line_x = 0;
  double line_y = 0;
  double x = 0;
  double y = 0;
  double line_width = 1;
  std::size_t blocks = 0;
  std::size_t i = 0;
  // The path being built, the clip in force (q saves it, Q restores it) and
  // a clip that W asks for, which takes effect when the path is ended.
  Box path{1e9, 1e9, -1e9, -1e9};
  Box clip{-1e9, -1e9, 1e9, 1e9};
  std::vector<Box> saved_clips;
  bool clip_next = false;
  const auto add_point = [&](double px, double py) {
    path = Box{std::min(path.left, px), std::min(path.bottom, py), std::max(path.right, px), std::max(path.top, py)};
  };
  const auto end_path = [&](bool painted, bool stroked) {
    const double half = stroked ? line_width / 2 : 0;
    const Box drawn{std::max(path.left - half, clip.left), std::max(path.bottom - half, clip.bottom),
                    std::min(path.right + half, clip.right), std::min(path.top + half, clip.top)};
    if (clip_next) clip = Box{std::max(path.left, clip.left), std::max(path.bottom, clip.bottom),
                              std::min(path.right, clip.right), std::min(path.top, clip.top)};
    if (painted && path.left <= path.right) {
      page.paths = Box{std::min(page.paths.left, drawn.left), std::min(page.paths.bottom, drawn.bottom),
                       std::max(page.paths.right, drawn.right), std::max(page.paths.top, drawn.top)};
      page.has_paths = true;
    }
    path = Box{1e9, 1e9, -1e9, -1e9};
    clip_next = false;
  };
  while (i < stream.size()) {
    const char c = stream[i];
    if (c == ' ' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '(') {
      last_string.clear();
      int depth = 1;
      ++i;
      while (i < stream.size()) {
        char ch = stream[i++];
        if (ch == '\\') {
          last_string += stream[i++];
          continue;
        }
        if (ch == '(') ++depth;
        if (ch == ')' && --depth == 0) break;
        last_string += ch;
      }
    } else if (c == '/') {
      std::size_t end = stream.find_first_of(" \n", i);
      courier = stream.substr(i, end - i) == "/F2";
      i = end;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      char* end = nullptr;
      numbers.push_back(std::strtod(stream.c_str() + i, &end));
      i = static_cast<std::size_t>(end - stream.c_str());
    } else {
      std::size_t end = stream.find_first_of(" \n", i);
      if (end == std::string::npos) end = stream.size();
      const std::string op = stream.substr(i, end - i);
      i = end;
      const auto n = [&](std::size_t k) { return numbers[numbers.size() - k]; };
      if (op == "BT") {
        ++blocks;
        line_x = x = 0;
        line_y = y = 0;
      } else if (op == "Tf") {
        size = n(1);
      } else if (op == "TL") {
        leading = n(1);
      } else if (op == "Tm") {
        line_x = x = n(2);
        line_y = y = n(1);
      } else if (op == "Td") {
        line_x = x = line_x + n(2);
        line_y = y = line_y + n(1);
      } else if (op == "T*") {
        x = line_x;
        line_y = y = line_y - leading;
      } else if (op == "Tj") {
        DrawnString s{blocks - 1, courier, size, x, y, last_string};
        x = s.right();
        page.strings.push_back(std::move(s));
      } else if (op == "w") {
        line_width = n(1);
      } else if (op == "m" || op == "l") {
        add_point(n(2), n(1));
      } else if (op == "c") {
        for (std::size_t k = 6; k >= 2; k -= 2) add_point(n(k), n(k - 1));
      } else if (op == "W") {
        clip_next = true;
      } else if (op == "n") {
        end_path(false, false);
      } else if (op == "f") {
        end_path(true, false);
      } else if (op == "S") {
        end_path(true, true);
      } else if (op == "q") {
        saved_clips.push_back(clip);
      } else if (op == "Q" && !saved_clips.empty()) {
        clip = saved_clips.back();
        saved_clips.pop_back();
      }
      numbers.clear();
    }
  }
  return page;
}

bool overlap(const Box& a, const Box& b) {
  constexpr double kTouch = 0.01;  // rounding of positions to two decimals
  return a.left < b.right - kTouch && b.left < a.right - kTouch && a.bottom < b.top - kTouch &&
         b.bottom < a.top - kTouch;
}

Box box_of(const DrawnString& s) { return Box{s.left(), s.bottom(), s.right(), s.top()}; }

// The strings drawn in one font, in drawing order.
// The strings of the signature box, the page's second block of text.
std::vector<std::string> box_strings(const DrawnPage& page) {
  std::vector<std::string> out;
  for (const DrawnString& s : page.strings) {
    if (s.block == 1) out.push_back(s.text);
  }
  return out;
}

std::size_t parse_number(const std::string& text, std::size_t at) {
  return static_cast<std::size_t>(std::strtoull(text.c_str() + at, nullptr, 10));
}

TEST(ReportPdfTest, WinAnsiAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"12 went fine \u00b7 3", "12 went fine \xb7 3"},
      {"person\u2019s \u2018q\u2019", "person\x92s \x91q\x92"},
      {"\u201cq\u201d \u2026", "\x93q\x94 \x85"},
      {"\u2013 \u2014 \u20ac \u2022 \u2122 \u0160\u0161\u017d\u017e\u0152\u0153\u0178 \u0192 \u2020\u2021 \u2030",
       "\x96 \x97 \x80 \x95 \x99 \x8a\x9a\x8e\x9e\x8c\x9c\x9f \x83 \x86\x87 \x89"},
      {"\u201a\u201e\u02c6\u02dc\u2039\u203a", "\x82\x84\x88\x98\x8b\x9b"},
      {"caf\u00e9 \u00c6r\u00f8 \u00df \u00a0\u00ff\u00bf", "caf\xe9 \xc6r\xf8 \xdf \xa0\xff\xbf"},
      {"\U0001F600!", "?!"},                // outside the encoding: one "?" per character
      {"\u0100\u4e2d\u2192", "???"},        // letters and arrows the encoding does not have
      {"\x7f~\t\n\r", "?~???"},             // control characters have no glyph
      {"\xc2\x80\xc2\x9f", "??"},           // C1 controls are not the encoding's 0x80-0x9F
      {"a\xff" "b\xe2\x80", "a?b??"},       // broken UTF-8: one "?" per stray byte
      {"\xc0\xaf\xed\xa0\x80", "?????"},    // overlong form and surrogate
      {"\xf4\x90\x80\x80", "????"},         // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(pdf_win_ansi(c.in), c.out) << c.in;
  EXPECT_EQ(pdf_escape("a(b)c\\d"), "a\\(b\\)c\\\\d");
  EXPECT_EQ(pdf_escape("\\("), "\\\\\\(");
}

// A few advance widths from the published metrics of the two fonts, in
// thousandths of the size, including the typography the reports use.
TEST(ReportPdfTest, StandardFontWidths) {
  struct Case {
    std::string text;
    double helvetica;  // thousandths
  };
  const Case cases[] = {
      {" ", 278},    {"i", 222},      {"W", 944},       {"m", 833},      {"@", 1015},     {"'", 191},
      {"`", 333},    {"{", 334},      {"|", 260},       {"0", 556},      {"\xb7", 278},   {"\x92", 222},
      {"\x93", 333}, {"\x85", 1000},  {"\x96", 556},    {"\x97", 1000},  {"\x80", 556},   {"\x95", 350},
      {"\xc6", 1000}, {"\xe9", 556},  {"\xdf", 611},    {"\xa0", 278},   {"\xad", 333},   {"\x9c", 944},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(pdf_text_width(c.text, PdfFont::Helvetica, 1000), c.helvetica) << c.text;
    EXPECT_DOUBLE_EQ(pdf_text_width(c.text, PdfFont::Courier, 1000), 600) << c.text;
  }
  EXPECT_DOUBLE_EQ(pdf_text_width("Korva", PdfFont::Helvetica, 10), (667 + 556 + 333 + 500 + 556) / 100.0);
  EXPECT_DOUBLE_EQ(pdf_text_width("Korva", PdfFont::Courier, 9), 5 * 5.4);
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

  EXPECT_NE(pdf.find("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>"),
            std::string::npos);
}

// The words of the body, in order, as the page shows them once its wrapped
// lines are read one after another.
std::vector<std::string> words_of(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(line.find(' ', start), line.size());
      words.push_back(line.substr(start, end - start));
      at = end;
    }
  }
  return words;
}

// The page draws three blocks of text: the body, the signature box and the
// footer.
constexpr std::size_t kBodyBlock = 0;
constexpr std::size_t kFooterBlock = 2;

std::vector<std::string> body_strings(const DrawnPage& page) {
  std::vector<std::string> out;
  for (const DrawnString& s : page.strings) {
    if (s.block == kBodyBlock) out.push_back(s.text);
  }
  return out;
}

TEST(ReportPdfTest, MonthTextInWinAnsi) {
  const testing::SampleProof s = sign_sample(testing::sample_month_payload(), testing::test_owner_key());
  const std::string pdf = pdf_of(s, true, Audience::Client);
  const DrawnPage page = read_page(pdf);
  const std::vector<std::string> body = body_strings(page);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[0], "Proof Report");
  EXPECT_EQ(page.strings[0].size, 22);
  EXPECT_EQ(body[1], "March 2025");
  EXPECT_EQ(body[2], "Period: 1 to 31 March 2025");
  const auto has = [&](std::string_view line) { return std::find(body.begin(), body.end(), line) != body.end(); };
  EXPECT_TRUE(has("   12 went fine \xb7 3 asked a person \xb7 0 stopped"));
  EXPECT_TRUE(has("Signed by: ed25519 " + s.doc.pubkey.substr(0, 4) + "\x85" + s.doc.pubkey.substr(60)));
  EXPECT_TRUE(has("For: A client"));

  // Wrapped or not, the body says the month's lines word for word, with the
  // apostrophe and the quotation marks as the encoding's own characters.
  std::vector<std::string> expected = {"Proof Report", "March 2025"};
  for (const ReportRow& row : month_rows(s.view())) {
    expected.push_back(row.th + ": " + row.td);
    if (!row.small.empty()) expected.push_back(row.small);
  }
  expected.emplace_back(kLeftColumnHeading);
  expected.emplace_back(kLeftColumnText);
  expected.emplace_back(kRightColumnHeading);
  expected.emplace_back(kRightColumnText);
  expected.emplace_back("For: A client");
  expected.push_back(cover_sentence(Audience::Client, "March"));
  expected.emplace_back(kCoverNote);
  for (std::string& line : expected) line = pdf_win_ansi(line);
  EXPECT_EQ(words_of(body), words_of(expected));
  EXPECT_NE(pdf.find("person\x92s"), std::string::npos);
  EXPECT_NE(pdf.find("\x93Where"), std::string::npos);
  // The cover sentence is whole under its heading: it keeps the lead that
  // names its reader.
  EXPECT_NE(pdf.find("For a client: \x93Where"), std::string::npos);

  const DrawnPage without = read_page(pdf_of(s, true, std::nullopt));
  for (const DrawnString& d : without.strings) EXPECT_FALSE(d.text.starts_with("For: ")) << d.text;
}

TEST(ReportPdfTest, SignatureBoxAndFooter) {
  const OwnerKey other = testing::test_owner_key(0x07);
  const testing::SampleProof s = sign_sample(testing::sample_day_payload(), other);
  const DrawnPage page = read_page(pdf_of(s, false, std::nullopt));
  const std::vector<std::string> expected = {
      "Signature valid when this PDF was made.",
      "Signed by the key below.",
      "Signer key:",
      other.public_key_hex().substr(0, 32),
      other.public_key_hex().substr(32),
      "SHA-256 of the record:",
      s.sha256.substr(0, 32),
      s.sha256.substr(32),
  };
  EXPECT_EQ(box_strings(page), expected);
  const DrawnString& first = *std::find_if(page.strings.begin(), page.strings.end(),
                                           [](const DrawnString& d) { return d.courier; });
  EXPECT_EQ(first.x, 335);  // under the picture's left edge
  EXPECT_EQ(first.y, 535);
  EXPECT_EQ(box_strings(read_page(pdf_of(s, true, std::nullopt)))[1], "Signed by this computer\x92s key.");

  // The footer: the printed limit, then the way to check the record again,
  // word for word, under everything else.
  std::vector<std::string> footer;
  double footer_top = 0;
  double lowest_above = 1e9;
  for (const DrawnString& d : page.strings) {
    if (d.block == kFooterBlock) {
      footer.push_back(d.text);
      footer_top = std::max(footer_top, d.top());
    } else {
      lowest_above = std::min(lowest_above, d.bottom());
    }
  }
  EXPECT_EQ(words_of(footer),
            words_of({std::string(kPrintedLimit),
                      "The picture is drawn from the record\x92s SHA-256. Check this record again, offline, on any "
                      "computer with Korva: save the record from the HTML report as day-2025-03-07.json, then run:",
                      "korva proof verify --key " + other.public_key_hex() + " day-2025-03-07.json"}));
  // The command stands whole on a line of its own, in the code font.
  const auto command = std::find_if(page.strings.begin(), page.strings.end(), [](const DrawnString& d) {
    return d.text.starts_with("korva proof verify");
  });
  ASSERT_NE(command, page.strings.end());
  EXPECT_TRUE(command->courier);
  EXPECT_EQ(command->text, "korva proof verify --key " + other.public_key_hex() + " day-2025-03-07.json");
  EXPECT_LT(footer_top, lowest_above);
  // A short day report does not leave the page empty between body and
  // footer: the footer follows the lowest text at a fixed distance.
  EXPECT_NEAR(lowest_above - footer_top, 24, 0.02);
}

TEST(ReportPdfTest, DayLinesAreEscapedAndIndented) {
  const testing::SampleProof s = sign_sample(testing::sample_day_payload(), testing::test_owner_key());
  const std::string pdf = pdf_of(s, true, std::nullopt);
  EXPECT_NE(pdf.find(" Tm (  Helper \\(beta\\) \\\\ night: 3 / 1 / 0) Tj\n"), std::string::npos);
  const std::vector<std::string> body = body_strings(read_page(pdf));
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(body[0], "Your day with Korva");
  EXPECT_EQ(body[1], "7 Mar 2025");
}

TEST(ReportPdfTest, PictureOperators) {
  HashBytes h{};
  h[1] = 1;  // one dot
  const std::string picture = pdf_picture(h);
  EXPECT_TRUE(picture.starts_with("q\n542.9 665 m 542.9 721.83 "));
  // The largest background disc in the gradient's outer colour, the smallest
  // at 2 percent of the half side in its centre colour.
  // Under them the whole disc, the size of the clip and concentric with the
  // rings and the rim, so no crescent of the page shows below the rings.
  EXPECT_NE(picture.find("W n\n0.020 0.024 0.051 rg\n542.9 665 m 542.9 721.83 "), std::string::npos);
  EXPECT_NE(picture.find("f\n0.020 0.024 0.051 rg\n545 675.5 m "), std::string::npos);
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

// Every integer of the payload set to a ten-digit count.
void ten_digit_counts(Json& value) {
  if (value.is_integer()) {
    value = Json(std::uint64_t{9876543210});
  } else if (value.is_array()) {
    for (Json& element : value.as_array()) ten_digit_counts(element);
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) ten_digit_counts(member.second);
  }
}

Json assistant(std::string name, std::uint64_t allowed) {
  Json a = Json::object();
  a.set("id", "agent");
  a.set("name_en", std::move(name));
  a.set("allowed", allowed);
  a.set("asked", 2);
  a.set("stopped", 1);
  return a;
}

void set_assistants(Json& payload, std::size_t count, const std::string& name) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(assistant(name + " " + std::to_string(i + 1), i));
  payload.set("assistants", list);
}

std::string long_name_in_words() {
  std::string name;
  while (name.size() < 200) name += "Research\u2019s assistant \u00b7 ";
  return name.substr(0, 200);
}

// A second key with every channel: answers at the device, on several phones
// and by a second key, each count at its widest.
Json all_channels(Json payload) {
  ten_digit_counts(payload);
  Json phones = Json::array();
  for (const char* device : {"phone", "0a1b2c3d", "4e5f6a7b"}) {
    Json phone = Json::object();
    phone.set("device", device);
    phone.set("yes", std::uint64_t{9999999999});
    phone.set("no", std::uint64_t{9999999999});
    phones.push_back(phone);
  }
  payload.find("deciders")->set("phones", phones);
  payload.find("chain")->set("unbroken", true);
  return payload;
}

// The pages of the reports' examples and of the longest values a record can
// bring: no string drawn over another, over the picture or over the
// signature box, and nothing outside the page.
TEST(ReportPdfTest, NothingIsDrawnOverAnythingElseOrOffThePage) {
  const OwnerKey key = testing::test_owner_key();
  const std::string long_word(200, 'W');
  struct Case {
    std::string name;
    Json payload;
    std::optional<Audience> audience;
    bool overflows = false;
  };
  std::vector<Case> cases;
  cases.push_back({"day", testing::sample_day_payload(), std::nullopt});
  cases.push_back({"week", testing::sample_week_payload(), std::nullopt});
  for (Audience audience : {Audience::Yourself, Audience::Client, Audience::Insurer, Audience::Auditor}) {
    cases.push_back({"month for " + std::string(cover_title(audience)), testing::sample_month_payload(), audience});
  }
  cases.push_back({"month without cover", testing::sample_month_payload(), std::nullopt});
  {
    Json day = testing::sample_day_payload();
    set_assistants(day, 6, long_word);
    cases.push_back({"six assistants named with one 200-letter word", day, std::nullopt});
    Json week = testing::sample_week_payload();
    set_assistants(week, 6, long_name_in_words());
    ten_digit_counts(week);
    cases.push_back({"six assistants with 200-character names, ten-digit counts", week, std::nullopt});
    Json many = testing::sample_day_payload();
    set_assistants(many, 60, "Claude Code");
    cases.push_back({"more assistants than a page holds", many, std::nullopt, true});
  }
  for (Audience audience : {Audience::Client, Audience::Insurer}) {
    Json month = all_channels(testing::sample_month_payload());
    cases.push_back({"month with every channel at ten digits for " + std::string(cover_title(audience)), month,
                     audience});
  }
  {
    Json month = all_channels(testing::sample_month_payload());
    month.set("month", "2025-09");  // the longest month name
    month.set("first_day", "2025-09-01");
    month.set("last_day", "2025-09-30");
    cases.push_back({"September with every channel", month, Audience::Client});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::SampleProof s = sign_sample(c.payload, key);
    for (bool key_compared : {true, false}) {
      const DrawnPage page = read_page(pdf_of(s, key_compared, c.audience));
      ASSERT_TRUE(page.has_paths);
      // The picture stays in its square, and the square on the page.
      EXPECT_GE(page.paths.left, 335);
      EXPECT_LE(page.paths.right, 545);
      EXPECT_GE(page.paths.bottom, 560);
      EXPECT_LE(page.paths.top, 770);

      Box signature{1e9, 1e9, -1e9, -1e9};
      for (const DrawnString& d : page.strings) {
        if (d.block != 1) continue;
        signature = Box{std::min(signature.left, d.left()), std::min(signature.bottom, d.bottom()),
                        std::max(signature.right, d.right()), std::max(signature.top, d.top())};
      }
      ASSERT_EQ(box_strings(page).size(), 8u);

      for (std::size_t i = 0; i < page.strings.size(); ++i) {
        const DrawnString& d = page.strings[i];
        const Box b = box_of(d);
        EXPECT_GE(b.left, 0) << d.text;
        EXPECT_LE(b.right, 595) << d.text;
        EXPECT_GE(b.bottom, 0) << d.text;
        EXPECT_LE(b.top, 842) << d.text;
        EXPECT_FALSE(overlap(b, page.paths)) << "over the picture: " << d.text;
        if (d.block != 1) {
          EXPECT_FALSE(overlap(b, signature)) << "over the signature box: " << d.text;
        }
        // Nothing runs past its column: the text's right edge, or the
        // box's, which stands further out.
        EXPECT_LE(b.right, d.block == 1 ? 555 : 545) << d.text;
        // No key or fingerprint is split across lines: a run of hex digits
        // of a code is drawn whole or not at all.
        for (std::string_view code : {std::string_view(s.doc.pubkey), std::string_view(s.sha256)}) {
          for (std::size_t cut = 8; cut + 8 <= code.size(); cut += 8) {
            const bool starts_inside = d.text.starts_with(code.substr(cut, 8)) && cut != 32;
            EXPECT_FALSE(starts_inside) << "a code split before " << code.substr(cut, 8) << ": " << d.text;
          }
        }
        for (std::size_t j = i + 1; j < page.strings.size(); ++j) {
          EXPECT_FALSE(overlap(b, box_of(page.strings[j]))) << d.text << "\nover\n" << page.strings[j].text;
        }
      }

      // Nothing was lost in wrapping: the body says every line of the
      // report, unless the report is longer than the page, which then says
      // so in its last line.
      const std::vector<std::string> body = body_strings(page);
      ASSERT_FALSE(body.empty());
      if (c.overflows) {
        EXPECT_TRUE(body.back().starts_with("\x85 more than one page holds")) << body.back();
        continue;
      }
      std::vector<std::string> expected;
      if (s.kind == kProofKindMonth) {
        for (const ReportRow& row : month_rows(s.view())) {
          expected.push_back(row.th + ": " + row.td);
          expected.push_back(row.small);
        }
      } else {
        expected = period_lines(s.view());
      }
      // A word wider than the column is cut, so the text is compared
      // without its blanks.
      const auto letters = [](const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& line : lines) {
          for (char ch : line) {
            if (ch != ' ') out += ch;
          }
        }
        return out;
      };
      for (std::string& line : expected) line = pdf_win_ansi(line);
      std::string shown = letters(body);
      const std::string wanted = letters(expected);
      if (s.kind == kProofKindMonth) shown.erase(0, shown.find("Period:"));  // after the title and the month
      EXPECT_EQ(shown.substr(0, wanted.size()), wanted);
    }
  }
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
  EXPECT_NE(page->find("signed by this computer\u2019s key."), std::string::npos);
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

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
    const CommandResult check = run_command("qpdf --check '" + file.string() + "'");
    EXPECT_EQ(check.status, 0) << s.label << ":\n" << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
  }
}

// A PDF reader (poppler's text extraction) takes the strings back to the
// characters they stand for: the report's own punctuation, not "?".
TEST(ReportPdfTest, ReaderGivesBackTheTypography) {
  const testing::TempDir dir;
  const OwnerKey key = testing::test_owner_key();
  Json day = testing::sample_day_payload();
  day.find("assistants")->as_array()[0].set("name_en", "Caf\u00e9 \u2013 \u201cNight\u201d \u20ac \u4e2d");
  struct Case {
    testing::SampleProof proof;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {sign_sample(testing::sample_month_payload(), key),
       {"12 went fine \u00b7 3 asked a person \u00b7 0 stopped", "person\u2019s answer",
        "\u201cWhere AI Agents worked for you in March", "ed25519 ", "\u2026", "computer\u2019s key",
        "record\u2019s SHA-256"}},
      {sign_sample(day, key), {"Caf\u00e9 \u2013 \u201cNight\u201d \u20ac ?: 9 / 2 / 0", "1 no", "Your Agents"}},
      {sign_sample(testing::sample_week_payload(), key), {"3 Mar 2025 \u2013 9 Mar 2025", "Your Agents"}},
  };
  for (const Case& c : cases) {
    const std::filesystem::path file = dir.path() / (c.proof.label + ".pdf");
    std::ofstream(file, std::ios::binary) << pdf_of(c.proof, true, Audience::Client);
    const CommandResult text = run_command("pdftotext -enc UTF-8 '" + file.string() + "' -");
    ASSERT_EQ(text.status, 0) << text.output;
    // Wrapped lines read as one text: every run of white space is one blank.
    std::string words;
    for (char ch : text.output) {
      const bool blank = ch == ' ' || ch == '\n' || ch == '\f';
      if (!blank) {
        words += ch;
      } else if (!words.empty() && words.back() != ' ') {
        words += ' ';
      }
    }
    for (const std::string& said : c.said) EXPECT_NE(words.find(said), std::string::npos) << said << "\n" << words;
    // One apostrophe and one dash throughout: never the typewriter's, and
    // no report says "assistants" where the rest of Korva says Agents.
    EXPECT_EQ(words.find('\''), std::string::npos) << words;
    EXPECT_EQ(words.find(" - "), std::string::npos) << words;
    EXPECT_EQ(words.find("\u2014"), std::string::npos) << words;
    EXPECT_EQ(words.find("Your assistants"), std::string::npos) << words;
    EXPECT_EQ(text.output.find("Syntax"), std::string::npos) << text.output;
  }
}

}  // namespace
}  // namespace korva
