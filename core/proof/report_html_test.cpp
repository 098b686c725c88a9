#include "core/proof/report_html.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/golden_file.hpp"
#include "testing/proof_records.hpp"

namespace korva {
namespace {

using testing::sign_sample;

std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The text between the record script element's start tag and the first
// "</script>" after it.
std::string script_text(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"record\">";
  const std::size_t start = page.find(open);
  if (start == std::string::npos) return "";
  const std::size_t end = page.find("</script>", start);
  return page.substr(start + open.size(), end - start - open.size());
}

// The body: what stands between "<main>" and its line feed and the picture.
std::string body_of(const std::string& page) {
  const std::size_t start = page.find("<main>\n") + 7;
  const std::size_t end = page.find("\n<div class=\"print\">");
  return page.substr(start, end - start);
}

std::string page_of(const testing::SampleProof& s, bool key_compared, std::optional<Audience> audience) {
  return html_page(s.doc, s.view(), s.hash(), key_compared, audience);
}

TEST(ReportHtmlTest, EscapesOnlyTheFourMarkupCharacters) {
  EXPECT_EQ(html_escape("<b>&\"'"), "&lt;b&gt;&amp;&quot;'");
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape("caf\u00e9 \u201cx\u201d"), "caf\u00e9 \u201cx\u201d");

  EXPECT_EQ(html_line(0, "A <b>"), "<h1>A &lt;b&gt;</h1>");
  EXPECT_EQ(html_line(1, "when"), "<p class=\"when\">when</p>");
  EXPECT_EQ(html_line(1, ""), "<p class=\"when\"></p>");
  EXPECT_EQ(html_line(2, ""), "<div class=\"sp\"></div>");
  EXPECT_EQ(html_line(7, "x & y"), "<p>x &amp; y</p>");
  // Leading blanks indent a line; HTML would fold them, so they stay as
  // non-breaking spaces. Blanks elsewhere are left to the browser.
  EXPECT_EQ(html_line(12, "  Claude Code: 9 / 2 / 0"), "<p>&nbsp;&nbsp;Claude Code: 9 / 2 / 0</p>");
  EXPECT_EQ(html_line(12, "a  b "), "<p>a  b </p>");
  EXPECT_EQ(html_line(12, "   "), "<p>&nbsp;&nbsp;&nbsp;</p>");
}

TEST(ReportHtmlTest, RecordDataCannotEndItsScriptElement) {
  const OwnerKey key = testing::test_owner_key();
  const char* hostile_names[] = {
      "</script><script>alert(1)</script>",
      "<!--<script>",  // would make the parser miss the element's own end tag
      "</SCRIPT",
      "a</b",
  };
  for (const char* name : hostile_names) {
    Json payload = testing::sample_day_payload();
    payload.find("assistants")->as_array()[0].set("name_en", name);
    const testing::SampleProof s = sign_sample(payload, key);
    const std::string page = page_of(s, true, std::nullopt);

    // The only "</" inside the element would be its end tag; none stands there.
    const std::string script = script_text(page);
    EXPECT_EQ(script.find("</"), std::string::npos) << name;
    EXPECT_EQ(script.find("<!--"), std::string::npos) << name;
    EXPECT_TRUE(page.ends_with("</script></main></body></html>\n")) << name;
    EXPECT_EQ(count_of(page, "</script>"), 1u) << name;

    // Read back, it is the same envelope as the record file.
    const auto parsed = parse_json(script);
    ASSERT_TRUE(parsed.has_value()) << name;
    const auto doc = signed_doc_from_json(*parsed);
    ASSERT_TRUE(doc.has_value()) << name;
    EXPECT_EQ(*doc, s.doc) << name;
    // In the readable part the name is escaped.
    EXPECT_EQ(page.find(name), std::string::npos) << name;
  }
}

TEST(ReportHtmlTest, DayBodyIsItsLinesWithSpacers) {
  const testing::SampleProof s = sign_sample(testing::sample_day_payload(), testing::test_owner_key());
  const std::string page = page_of(s, true, std::nullopt);
  const std::string body = body_of(page);
  EXPECT_TRUE(body.starts_with("<h1>Your day with Korva</h1><p class=\"when\">7 Mar 2025</p><div class=\"sp\"></div>"
                               "<p>Actions that went fine: 12</p>"))
      << body;
  EXPECT_EQ(count_of(body, "<div class=\"sp\"></div>"), 2u);
  EXPECT_EQ(count_of(page, "<h1>"), 1u);
  EXPECT_NE(body.find("<p>&nbsp;&nbsp;Helper (beta) \\ night: 3 / 1 / 0</p>"), std::string::npos);
  EXPECT_NE(page.find("<title>Halvion Korva - 2025-03-07</title>\n"), std::string::npos);
}

TEST(ReportHtmlTest, MonthBodyCoverAndSignedBy) {
  const OwnerKey key = testing::test_owner_key();
  const testing::SampleProof s = sign_sample(testing::sample_month_payload(), key);

  const std::string plain = page_of(s, false, std::nullopt);
  const std::string body = body_of(plain);
  EXPECT_TRUE(body.starts_with("<p class=\"kick\">Proof Report \u00b7 March 2025</p><h1>Signature valid.</h1>"));
  EXPECT_EQ(body.find('\n'), std::string::npos);  // the month pieces follow one another directly
  EXPECT_EQ(body.find("class=\"cover\""), std::string::npos);
  EXPECT_NE(body.find("<tr><th>Actions recorded</th><td>15 <small>\u00b7 12 went fine \u00b7 3 asked a person "
                      "\u00b7 0 stopped</small></td></tr>"),
            std::string::npos);
  EXPECT_TRUE(body.ends_with("</p></div></div>"));
  EXPECT_NE(plain.find("<p>signed by the key below (not compared with a known key on this page).</p>"),
            std::string::npos);
  EXPECT_EQ(plain.find("this computer\u2019s key"), std::string::npos);

  const std::string insurer = page_of(s, true, Audience::Insurer);
  const std::string cover = body_of(insurer);
  EXPECT_EQ(cover.find('\n'), std::string::npos);
  EXPECT_TRUE(cover.ends_with(
      "<div class=\"cover\"><h2>For: An insurer</h2><p>For an insurer: \u201cThese are the controls in place and how "
      "often they acted in March.\u201d Whether it changes anything in your cover is for the insurer to say.</p>"
      "<p class=\"small\">This cover sentence was chosen when the page was made. It is not part of the signed "
      "record.</p></div>"));
  EXPECT_NE(insurer.find("<p>signed by this computer\u2019s key.</p>"), std::string::npos);
  EXPECT_EQ(insurer.find("not compared"), std::string::npos);
}

TEST(ReportHtmlTest, PicturePiecesAndNumbers) {
  const std::string zero = svg_picture(HashBytes{});
  EXPECT_TRUE(zero.starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\" width=\"200\" height=\"200\" role=\"img\" "
      "aria-label=\"Light-print drawn from the record\u2019s SHA-256\"><defs><radialGradient id=\"lp-bg\" "
      "gradientUnits=\"userSpaceOnUse\" cx=\"100\" cy=\"90\" r=\"100\"><stop offset=\"0\" stop-color=\"#141c45\"/>"
      "<stop offset=\".75\" stop-color=\"#080b1c\"/><stop offset=\"1\" stop-color=\"#05060d\"/></radialGradient>"
      "</defs><circle cx=\"100\" cy=\"100\" r=\"98\" fill=\"url(#lp-bg)\"/><polyline fill=\"none\" "
      "stroke=\""));
  EXPECT_TRUE(zero.ends_with("<circle cx=\"100\" cy=\"100\" r=\"97\" fill=\"none\" stroke=\"rgb(111,134,255)\" "
                             "stroke-opacity=\".35\" stroke-width=\"0.8\"/></svg>"));
  EXPECT_EQ(count_of(zero, "<polyline "), 480u);
  EXPECT_EQ(count_of(zero, "<line "), 64u);
  EXPECT_EQ(count_of(zero, "<polygon "), 1u);
  EXPECT_EQ(count_of(zero, "<circle "), 2u);  // the disc and the rim: no dots
  EXPECT_EQ(count_of(zero, "stroke-opacity=\"0.85\""), 60u);
  EXPECT_EQ(count_of(zero, "stroke-opacity=\"0.50\""), 60u);
  // The first piece of the innermost ring: five points on a circle of radius 20.
  EXPECT_NE(zero.find("points=\"120,100 119.99,100.52 119.97,101.05 119.94,101.57 119.89,102.09\"/>"),
            std::string::npos);
  // Every tick of the all-zero hash: hue 185 at lightness 60, from radius 83.
  EXPECT_NE(zero.find("<line x1=\"100\" y1=\"17\" x2=\"100\" y2=\"14.5\" stroke=\"rgb(61,229,245)\" "
                      "stroke-opacity=\".95\" stroke-width=\"1.6\" stroke-linecap=\"round\"/>"),
            std::string::npos);

  HashBytes dotted{};
  dotted[1] = 255;
  const std::string six = svg_picture(dotted);
  EXPECT_EQ(count_of(six, "fill=\"#D8F4FF\""), 6u);
  EXPECT_NE(six.find("<circle cx=\"105.5\" cy=\"100\" r=\"1.6\" fill=\"#D8F4FF\"/>"), std::string::npos);
}

// The text of the page's record block and its save link, undone from their
// escapes: what a reader gets by copying the block or by saving the link.
struct RecordOffer {
  std::string file_name;
  std::string saved;   // the bytes behind the link
  std::string shown;   // the text of the folded block
  std::size_t instruction = std::string::npos;
  std::size_t link = std::string::npos;
  std::size_t block = std::string::npos;
};

std::string unescape_html(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, ch] : {std::pair<std::string_view, char>{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'},
                                     {"&quot;", '"'}}) {
      if (text.substr(i).starts_with(entity)) {
        out += ch;
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

RecordOffer record_offer(const std::string& page) {
  RecordOffer offer;
  offer.instruction = page.find("<p>Check it again, offline: save the record below as <code>");
  const std::string link_open = "<p class=\"save\"><a download=\"";
  offer.link = page.find(link_open);
  if (offer.link == std::string::npos) return offer;
  const std::size_t name_end = page.find('"', offer.link + link_open.size());
  offer.file_name = page.substr(offer.link + link_open.size(), name_end - offer.link - link_open.size());
  const std::string data = " href=\"data:application/json;base64,";
  const std::size_t data_at = page.find(data, name_end);
  const std::size_t data_end = page.find('"', data_at + data.size());
  const auto bytes = base64_decode_any(std::string_view(page).substr(data_at + data.size(), data_end - data_at - data.size()));
  if (bytes) offer.saved.assign(bytes->begin(), bytes->end());
  const std::string block_open = "<details class=\"record\"><summary>Show the record</summary><pre>";
  offer.block = page.find(block_open);
  if (offer.block == std::string::npos) return offer;
  const std::size_t pre_end = page.find("</pre></details>", offer.block);
  offer.shown = unescape_html(std::string_view(page).substr(offer.block + block_open.size(),
                                                            pre_end - offer.block - block_open.size()));
  return offer;
}

// The page offers the record file's exact bytes twice, under the
// instruction to save it: as a link named like the record file and as a
// block folded by default (the details element needs no script), so that
// `korva proof verify` checks what was signed.
TEST(ReportHtmlTest, RecordIsOfferedAsTheRecordFileItself) {
  const OwnerKey key = testing::test_owner_key();
  Json awkward = testing::sample_day_payload();
  awkward.find("assistants")->as_array()[0].set("name_en", "</pre><b>\"A&B\"</b> caf\u00e9 \u201cq\u201d \U0001F600");
  const testing::SampleProof cases[] = {
      sign_sample(testing::sample_day_payload(), key),
      sign_sample(testing::sample_week_payload(), key),
      sign_sample(testing::sample_month_payload(), key),
      sign_sample(awkward, key),
  };
  const std::string names[] = {"day-2025-03-07.json", "week-2025-W10.json", "month-2025-03.json",
                               "day-2025-03-07.json"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const testing::SampleProof& s = cases[i];
    const std::string page = page_of(s, true, Audience::Client);
    const RecordOffer offer = record_offer(page);
    const std::string file = signed_doc_write_pretty(s.doc);
    EXPECT_EQ(offer.file_name, names[i]);
    // The exact command a reader on another computer runs, with the signer's
    // key, since there is no owner key there to check against.
    EXPECT_NE(page.find("<code class=\"verify\">korva proof verify --key " + s.doc.pubkey + " " + names[i] + "</code>"),
              std::string::npos)
        << names[i];
    EXPECT_EQ(offer.saved, file) << names[i];
    EXPECT_EQ(offer.shown, file) << names[i];
    ASSERT_NE(offer.instruction, std::string::npos);
    EXPECT_LT(offer.instruction, offer.link);
    EXPECT_LT(offer.link, offer.block);
    EXPECT_EQ(count_of(page, "<details"), 1u);  // folded: no "open" attribute
    EXPECT_EQ(count_of(page, "</pre>"), 1u);    // the record cannot close its block early
    // What the block holds reads back as the signed record.
    const auto parsed = parse_json(offer.shown);
    ASSERT_TRUE(parsed.has_value());
    const auto doc = signed_doc_from_json(*parsed);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, s.doc);
  }
}

// The golden pages were looked at once in a browser, in light and dark mode.
TEST(ReportHtmlTest, GoldenPagesOfADayAWeekAndAMonth) {
  const OwnerKey key = testing::test_owner_key();
  const std::filesystem::path dir = std::filesystem::path(KORVA_SOURCE_DIR) / "core/proof/testdata";
  testing::expect_golden(dir, "day-2025-03-07.html", page_of(sign_sample(testing::sample_day_payload(), key), true, std::nullopt));
  testing::expect_golden(dir, "week-2025-W10.html", page_of(sign_sample(testing::sample_week_payload(), key), false, std::nullopt));
  testing::expect_golden(dir, "month-2025-03.html", page_of(sign_sample(testing::sample_month_payload(), key), true, Audience::Client));
}

}  // namespace
}  // namespace korva
