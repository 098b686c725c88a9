#include "core/proof/report_pdf.hpp"

#include "core/foundation/utf8.hpp"
#include "core/proof/proof_read.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace korva {

namespace {

constexpr double kSize = 210;
constexpr double kPicLeft = 335;  // the picture's left edge on the page
constexpr double kTop = 770;   // the picture's top edge on the page

// The page has no transparency: a colour drawn with an opacity is blended
// over the picture's background (#080b1c) beforehand.
Rgb blend(const Rgb& c, double opacity) {
  const double rest = 1.0 - opacity;
  return Rgb{c.r * opacity + (8.0 / 255.0) * rest, c.g * opacity + (11.0 / 255.0) * rest,
             c.b * opacity + (28.0 / 255.0) * rest};
}

void append_page_point(std::string& out, const Point& p, std::string_view op) {
  out += num_text(p.x + kPicLeft);
  out += ' ';
  out += num_text(kTop - p.y);
  out += ' ';
  out += op;
  out += '\n';
}

// Helvetica's advance widths for the codes 32 to 255 of WinAnsiEncoding, in
// thousandths of the font size, from the font's published metrics. The codes
// that the encoding leaves empty (127, 129, 141, 143, 144, 157) are never
// written and hold 0. Courier gives every character 600.
constexpr std::array<std::uint16_t, 224> kHelveticaWidths = {
    // 32: space ! " # $ % & ' ( ) * + , - . /
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,
    // 48: 0 to 9 : ; < = > ?
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,
    // 64: @ A to O
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,
    // 80: P to Z [ \ ] ^ _
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,
    // 96: ` a to o
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    // 112: p to z { | } ~ (127 empty)
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584, 0,
    // 128: Euro, -, quotesinglbase, florin, quotedblbase, ellipsis, dagger, daggerdbl,
    //      circumflex, perthousand, Scaron, guilsinglleft, OE, -, Zcaron, -
    556, 0, 222, 556, 333, 1000, 556, 556, 333, 1000, 667, 333, 1000, 0, 611, 0,
    // 144: -, quoteleft, quoteright, quotedblleft, quotedblright, bullet, endash, emdash,
    //      tilde, trademark, scaron, guilsinglright, oe, -, zcaron, Ydieresis
    0, 222, 222, 333, 333, 350, 556, 1000, 333, 1000, 500, 333, 944, 0, 500, 667,
    // 160: space, exclamdown, cent, sterling, currency, yen, brokenbar, section,
    //      dieresis, copyright, ordfeminine, guillemotleft, logicalnot, hyphen, registered, macron
    278, 333, 556, 556, 556, 556, 260, 556, 333, 737, 370, 556, 584, 333, 737, 333,
    // 176: degree, plusminus, twosuperior, threesuperior, acute, mu, paragraph, periodcentered,
    //      cedilla, onesuperior, ordmasculine, guillemotright, onequarter, onehalf, threequarters,
    //      questiondown
    400, 584, 333, 333, 333, 556, 537, 278, 333, 333, 365, 556, 834, 834, 834, 611,
    // 192: Agrave to Aring, AE, Ccedilla, Egrave to Edieresis, Igrave to Idieresis
    667, 667, 667, 667, 667, 667, 1000, 722, 667, 667, 667, 667, 278, 278, 278, 278,
    // 208: Eth, Ntilde, Ograve to Odieresis, multiply, Oslash, Ugrave to Udieresis, Yacute,
    //      Thorn, germandbls
    722, 722, 778, 778, 778, 778, 778, 584, 778, 722, 722, 722, 722, 667, 667, 611,
    // 224: agrave to aring, ae, ccedilla, egrave to edieresis, igrave to idieresis
    556, 556, 556, 556, 556, 556, 889, 500, 556, 556, 556, 556, 278, 278, 278, 278,
    // 240: eth, ntilde, ograve to odieresis, divide, oslash, ugrave to udieresis, yacute,
    //      thorn, ydieresis
    556, 556, 556, 556, 556, 556, 556, 584, 611, 556, 556, 556, 556, 500, 556, 500,
};
constexpr double kCourierWidth = 600;

// The code of a character from U+0080 up in WinAnsiEncoding, 0 when the
// encoding does not have it. U+00A0 to U+00FF keep their own value.
unsigned char win_ansi_code(char32_t c) {
  if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
  struct Pair {
    char32_t unicode;
    unsigned char code;
  };
  static constexpr Pair kUpperHalf[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
      {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
      {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
      {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
      {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
  };
  for (const Pair& p : kUpperHalf) {
    if (p.unicode == c) return p.code;
  }
  return 0;
}

// The vertical room a font's glyphs can take, from its bounding box, in
// thousandths of the size: above the baseline and below it.
double ascent_of(PdfFont font) { return font == PdfFont::Courier ? 805 : 931; }
double descent_of(PdfFont font) { return font == PdfFont::Courier ? 250 : 225; }

// One kind of text on the page: font, size and the distance from one
// baseline to the next.
struct TextStyle {
  PdfFont font;
  double size;
  double leading;
};

constexpr TextStyle kTitleStyle{PdfFont::Helvetica, 22, 28};
constexpr TextStyle kPeriodStyle{PdfFont::Helvetica, 12, 18};
constexpr TextStyle kBodyStyle{PdfFont::Helvetica, 11, 15};
// Smaller sizes for the body, tried in turn when a report with long names or
// many assistants does not fit the page at the usual size.
constexpr TextStyle kSmallerBodyStyles[] = {
    {PdfFont::Helvetica, 10, 13.5}, {PdfFont::Helvetica, 9, 12}, {PdfFont::Helvetica, 8, 10.5},
    {PdfFont::Helvetica, 7, 9.5}};
constexpr TextStyle kBoxStyle{PdfFont::Courier, 9, 13};
constexpr TextStyle kFooterStyle{PdfFont::Helvetica, 10, 12};
// The command that checks the record, on a line of its own in the footer: at
// this size the longest of them fits the text's width, so it never wraps.
constexpr TextStyle kCommandStyle{PdfFont::Courier, 7, 11};

// The page's geometry, in points from its lower left corner.
constexpr double kPageWidth = 595;
constexpr double kPageHeight = 842;
constexpr double kTextLeft = 50;                   // where the body and the footer start
constexpr double kTextRight = kPageWidth - 50;     // where they must end, the picture's right edge
constexpr double kBoxRight = kPageWidth - 40;      // where the signature box must end
constexpr double kPageBottom = 40;                 // nothing is drawn below this
constexpr double kBodyTop = 790;                   // the first baseline of the body
constexpr double kBoxTop = 535;                    // the first baseline of the signature box
constexpr double kClearance = 12;                  // between the body and the picture or the box
constexpr double kFooterClearance = 24;            // between everything above and the footer
constexpr double kContinuationIndent = 20;         // a wrapped row's further lines stand in by this

double top_of(const TextStyle& style, double baseline) { return baseline + ascent_of(style.font) * style.size / 1000; }
double bottom_of(const TextStyle& style, double baseline) {
  return baseline - descent_of(style.font) * style.size / 1000;
}

// One string drawn on the page: WinAnsi bytes at a baseline position.
struct PlacedText {
  TextStyle style;
  double x;
  double y;
  std::string text;
};

// A line of the report before layout: its text and whether it is a
// paragraph, whose wrapped lines continue at its own indent, or a row,
// whose further lines stand in a little so that they do not look like
// the next row.
struct ReportLine {
  std::string text;
  bool paragraph;
};

std::size_t leading_blanks(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == ' ') ++n;
  return n;
}

// How many bytes at the front of the text make the next line of at most
// `width` points: everything when it fits; else up to the last blank that
// lets the words before it fit (the blanks themselves are dropped by the
// caller); a word wider than the whole line is cut where the room ends. The
// blanks of the indentation are never a place to break, and at least one
// character is always taken so that wrapping ends.
std::size_t next_line_length(std::string_view text, double width, const TextStyle& style) {
  if (pdf_text_width(text, style.font, style.size) <= width) return text.size();
  std::size_t fits = 0;
  double used = 0;
  for (; fits < text.size(); ++fits) {
    used += pdf_text_width(text.substr(fits, 1), style.font, style.size);
    if (used > width) break;
  }
  const std::size_t indent = leading_blanks(text);
  if (fits < text.size() && text[fits] == ' ' && fits > indent) return fits;
  for (std::size_t at = fits; at > indent; --at) {
    if (text[at - 1] == ' ' && at - 1 > indent) return at - 1;
  }
  return std::max(fits, indent + 1);
}

// Lays the text out from (x, y) downwards, one line per leading, each line
// no wider than the room that `right_edge` gives at its baseline. Returns
// the baseline under the last line.
template <typename RightEdge>
double flow(std::vector<PlacedText>& out, std::string_view text, const TextStyle& style, double x, double y,
            double continuation_indent, RightEdge right_edge) {
  const std::size_t indent = leading_blanks(text);
  const double indent_width = pdf_text_width(text.substr(0, indent), style.font, style.size);
  bool first = true;
  while (!text.empty()) {
    const double left = first ? x : x + indent_width + continuation_indent;
    std::size_t length = next_line_length(text, right_edge(y, style) - left, style);
    // A last line of one short word ("the / last") reads as a fault: the
    // word before it goes down too, when the line keeps two words or more.
    if (length < text.size() && text[length] == ' ') {
      std::string_view rest = text.substr(length);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty() && rest.find(' ') == std::string_view::npos && rest.size() <= 12) {
        const std::size_t before = text.substr(0, length).rfind(' ');
        if (before != std::string_view::npos && before > indent &&
            text.substr(indent, before - indent).find(' ') != std::string_view::npos) {
          length = before;
        }
      }
    }
    std::string_view piece = text.substr(0, length);
    while (!piece.empty() && piece.back() == ' ' && piece.size() > indent) piece.remove_suffix(1);
    out.push_back(PlacedText{style, left, y, std::string(piece)});
    text.remove_prefix(length);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    y -= style.leading;
    first = false;
  }
  return y;
}

std::vector<ReportLine> report_lines(const ReportRecord& record, std::optional<Audience> audience) {
  std::vector<ReportLine> lines;
  const auto add = [&](std::string text, bool paragraph) { lines.push_back(ReportLine{pdf_win_ansi(text), paragraph}); };
  if (record.kind != kProofKindMonth) {
    for (std::string& line : period_lines(record)) add(std::move(line), false);
    return lines;
  }
  add("Proof Report", false);
  add(month_heading(record.label), false);
  add("", false);
  for (const ReportRow& row : month_rows(record)) {
    add(row.th + ": " + row.td, false);
    if (!row.small.empty()) add("   " + row.small, false);
  }
  add("", false);
  add(std::string(kLeftColumnHeading), false);
  add("   " + std::string(kLeftColumnText), true);
  add(std::string(kRightColumnHeading), false);
  add("   " + std::string(kRightColumnText), true);
  if (audience) {
    add("", false);
    add("For: " + std::string(cover_title(*audience)), false);
    add("   " + cover_sentence(*audience, label_month_name(record.label)), true);
    add("   " + std::string(kCoverNote), true);
  }
  return lines;
}

// Followed by the record file's name and the command on a line of its own.
constexpr std::string_view kFooterText =
    "The picture is drawn from the record\u2019s SHA-256. Check this record again, offline, on any computer with "
    "Korva: save the record from the HTML report as ";

// Said in the last line of the body when the report has more lines than the
// page holds; the HTML page of the same record shows them all.
constexpr std::string_view kMoreThanOnePage =
    "\u2026 more than one page holds; the HTML report of this record shows every line.";

// Writes the strings of one text block, naming the font again only when it
// changes.
void append_text_block(std::string& out, const std::vector<PlacedText>& texts) {
  out += "BT\n";
  const TextStyle* current = nullptr;
  for (const PlacedText& t : texts) {
    if (current == nullptr || current->font != t.style.font || current->size != t.style.size) {
      out += t.style.font == PdfFont::Courier ? "/F2 " : "/F1 ";
      out += num_text(t.style.size);
      out += " Tf\n";
      current = &t.style;
    }
    out += "1 0 0 1 ";
    out += num_text(t.x);
    out += ' ';
    out += num_text(t.y);
    out += " Tm (";
    out += pdf_escape(t.text);
    out += ") Tj\n";
  }
  out += "ET\n";
}

double lowest_bottom(const std::vector<PlacedText>& texts, double start) {
  double lowest = start;
  for (const PlacedText& t : texts) lowest = std::min(lowest, bottom_of(t.style, t.y));
  return lowest;
}
}  // namespace

std::string pdf_win_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [length, c] = utf8_front(text);
    if (length == 0) {
      out += '?';
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(length);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (const unsigned char code = c >= 0x80 ? win_ansi_code(c) : 0; code != 0) {
      out += static_cast<char>(code);
    } else {
      out += '?';
    }
  }
  return out;
}

double pdf_text_width(std::string_view win_ansi, PdfFont font, double size) {
  double units = 0;
  for (char byte : win_ansi) {
    const unsigned char code = static_cast<unsigned char>(byte);
    if (font == PdfFont::Courier) {
      units += kCourierWidth;
    } else if (code >= 32) {
      units += kHelveticaWidths[code - 32];
    }
  }
  return units * size / 1000;
}

std::string pdf_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

std::string pdf_picture(const HashBytes& h) {
  const Lightprint lp = build_lightprint(h, kSize);
  const double a = kSize * 0.5;
  const double cx = a + kPicLeft;  // 440
  const double cy = kTop - a;   // 665
  std::string out;
  out.reserve(96 * 1024);

  out += "q\n";
  out += pdf_circle_path(cx, cy, 0.98 * a);
  out += "W n\n";
  // The whole disc first, in the gradient's outer colour: the gradient's
  // centre sits above the disc's, so its largest disc leaves a crescent at
  // the bottom that would otherwise stay white under the rings and the rim.
  out += rgb_pdf(Rgb{5.0 / 255.0, 6.0 / 255.0, 13.0 / 255.0});
  out += " rg\n";
  out += pdf_circle_path(cx, cy, 0.98 * a);
  out += "f\n";
  // The radial background as discs from the largest to the smallest, each a
  // step nearer the gradient's centre colour.
  for (int k = 24; k >= 0; --k) {
    const double t = static_cast<double>(k) / 24.0;
    Rgb colour;
    if (t <= 0.75) {
      const double u = t / 0.75;
      colour = Rgb{(20.0 - 12.0 * u) / 255.0, (28.0 - 17.0 * u) / 255.0, (69.0 - 41.0 * u) / 255.0};
    } else {
      const double u = (t - 0.75) * 4.0;
      colour = Rgb{(8.0 - 3.0 * u) / 255.0, (11.0 - 5.0 * u) / 255.0, (28.0 - 15.0 * u) / 255.0};
    }
    const double radius = std::max(t, 0.02) * a;
    out += rgb_pdf(colour);
    out += " rg\n";
    out += pdf_circle_path(cx, kTop - 0.9 * a, radius);
    out += "f\n";
  }
  out += "Q\n1 J 1 j\n";

  for (const LightprintRing& ring : lp.rings) {
    out += num_text(ring.width);
    out += " w\n";
    const std::size_t step = (ring.points.size() - 1) / 60;
    for (std::size_t i = 0; i < 60; ++i) {
      const Point* first = &ring.points[i * step];
      const std::size_t count = step + 1;
      const Point& middle = first[count / 2];
      out += rgb_pdf(blend(ring_color_at(ring, std::atan2(middle.y - a, middle.x - a)), ring.opacity));
      out += " RG\n";
      for (std::size_t j = 0; j < count; ++j) append_page_point(out, first[j], j == 0 ? "m" : "l");
      out += "S\n";
    }
  }

  out += num_text(0.008 * kSize);
  out += " w\n";
  for (const LightprintTick& tick : lp.ticks) {
    out += rgb_pdf(blend(hsl_rgb(tick.hue, tick.light), 0.95));
    out += " RG\n";
    out += num_text(tick.x1 + kPicLeft);
    out += ' ';
    out += num_text(kTop - tick.y1);
    out += " m ";
    out += num_text(tick.x2 + kPicLeft);
    out += ' ';
    out += num_text(kTop - tick.y2);
    out += " l S\n";
  }

  std::string hexagon;
  for (std::size_t k = 0; k < lp.hexagon.size(); ++k) append_page_point(hexagon, lp.hexagon[k], k == 0 ? "m" : "l");
  const Rgb pale{216.0 / 255.0, 244.0 / 255.0, 255.0 / 255.0};
  out += rgb_pdf(blend(pale, 0.08));
  out += " rg\n";
  out += hexagon;
  out += "h f\n";
  out += num_text(lp.hex_width);
  out += " w ";
  out += rgb_pdf(blend(pale, 0.7));
  out += " RG\n";
  out += hexagon;
  out += "h S\n";

  out += rgb_pdf(Rgb{216.0 / 255.0, 244.0 / 255.0, 1.0});
  out += " rg\n";
  for (const Point& dot : lp.dots) {
    out += pdf_circle_path(dot.x + kPicLeft, kTop - dot.y, lp.dot_radius);
    out += "f\n";
  }

  out += num_text(lp.rim_width);
  out += " w ";
  out += rgb_pdf(blend(Rgb{111.0 / 255.0, 134.0 / 255.0, 255.0 / 255.0}, 0.35));
  out += " RG\n";
  out += pdf_circle_path(cx, cy, 0.97 * a);
  out += "S\n";
  return out;
}

std::string pdf_page(const ReportRecord& record, const HashBytes& hash, bool key_compared,
                     std::optional<Audience> audience) {
  // The signature box under the picture, in its own column up to the margin.
  std::vector<PlacedText> box;
  const auto box_edge = [](double, const TextStyle&) { return kBoxRight; };
  double y = kBoxTop;
  const std::string box_lines[] = {
      "Signature valid when this PDF was made.",
      key_compared ? "Signed by this computer\u2019s key." : "Signed by the key below.",
      // The whole key, in two halves like the fingerprint: a reader
      // elsewhere checks the record against it.
      "Signer key:",
      std::string(record.signer.substr(0, 32)),
      std::string(record.signer.size() > 32 ? record.signer.substr(32) : std::string_view()),
      "SHA-256 of the record:",
      std::string(record.sha256.substr(0, 32)),
      std::string(record.sha256.size() > 32 ? record.sha256.substr(record.sha256.size() - 32) : record.sha256),
  };
  for (const std::string& line : box_lines) y = flow(box, pdf_win_ansi(line), kBoxStyle, kPicLeft, y, 0, box_edge);

  // Beside the picture and the box the body keeps to the left of them; above
  // and below them it has the page's whole width.
  const double beside_top = kTop + kClearance;
  const double beside_bottom = lowest_bottom(box, kTop - kSize) - kClearance;
  const auto body_edge = [&](double baseline, const TextStyle& style) {
    const bool beside = top_of(style, baseline) > beside_bottom && bottom_of(style, baseline) < beside_top;
    return beside ? kPicLeft - kClearance : kTextRight;
  };

  // The footer is measured first: the body must leave room for it.
  std::vector<PlacedText> footer;
  const auto footer_edge = [](double, const TextStyle&) { return kTextRight; };
  const std::string file_name =
      std::string(proof_kind_short(record.kind)) + "-" + std::string(record.label) + ".json";
  y = flow(footer, pdf_win_ansi(kPrintedLimit), kFooterStyle, kTextLeft, 0, 0, footer_edge);
  y = flow(footer, pdf_win_ansi(std::string(kFooterText) + file_name + ", then run:"), kFooterStyle, kTextLeft, y, 0,
           footer_edge);
  flow(footer, pdf_win_ansi("korva proof verify --key " + std::string(record.signer) + " " + file_name), kCommandStyle, kTextLeft,
       y - (kCommandStyle.leading - kFooterStyle.leading), 0, footer_edge);
  const double footer_height = top_of(kFooterStyle, 0) - bottom_of(footer.back().style, footer.back().y);
  const double body_floor = kPageBottom + footer_height + kFooterClearance;

  // The body: line 0 is the title, line 1 the period or month, the rest is
  // body text, at the usual size when the page holds it and smaller when it
  // does not.
  const std::vector<ReportLine> lines = report_lines(record, audience);
  const auto lay_out_body = [&](const TextStyle& body_style) {
    std::vector<PlacedText> placed;
    double baseline = kBodyTop;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const TextStyle& style = i == 0 ? kTitleStyle : i == 1 ? kPeriodStyle : body_style;
      if (lines[i].text.empty()) {
        baseline -= style.leading;
        continue;
      }
      const double indent = lines[i].paragraph ? 0 : kContinuationIndent;
      baseline = flow(placed, lines[i].text, style, kTextLeft, baseline, indent, body_edge);
    }
    return placed;
  };
  std::vector<PlacedText> body = lay_out_body(kBodyStyle);
  TextStyle body_style = kBodyStyle;
  for (const TextStyle& smaller : kSmallerBodyStyles) {
    if (lowest_bottom(body, kBodyTop) >= body_floor) break;
    body = lay_out_body(smaller);
    body_style = smaller;
  }
  // A report that does not fit even at the smallest size (a very long list
  // of assistants) keeps the lines that fit and says in the last one that
  // there is more.
  if (lowest_bottom(body, kBodyTop) < body_floor) {
    while (!body.empty() && bottom_of(body.back().style, body.back().y) < body_floor) body.pop_back();
    if (!body.empty()) {
      const PlacedText last = body.back();
      body.pop_back();
      std::vector<PlacedText> notice;
      flow(notice, pdf_win_ansi(kMoreThanOnePage), body_style, kTextLeft, last.y, 0, body_edge);
      body.push_back(notice.front());
    }
  }

  // The footer stands under whatever ends lowest, the body or the box, and
  // never lower than the page's bottom margin.
  const double lowest = std::min(lowest_bottom(body, kTop - kSize), lowest_bottom(box, kTop - kSize));
  const double footer_top = std::max(lowest - kFooterClearance, kPageBottom + footer_height);
  const double shift = footer_top - top_of(kFooterStyle, 0);
  for (PlacedText& t : footer) t.y += shift;

  std::string stream = pdf_picture(hash);
  stream += "0 g\n";
  append_text_block(stream, body);
  append_text_block(stream, box);
  append_text_block(stream, footer);

  const std::array<std::string, 6> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
      "/F2 6 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>",
  };

  std::string file = "%PDF-1.4\n";
  file.reserve(stream.size() + 1024);
  std::array<std::size_t, 6> offsets{};
  for (std::size_t n = 0; n < objects.size(); ++n) {
    offsets[n] = file.size();
    file += std::to_string(n + 1);
    file += " 0 obj\n";
    file += objects[n];
    file += "\nendobj\n";
  }
  const std::size_t xref = file.size();
  file += "xref\n0 7\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    file += entry;
  }
  file += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n";
  file += std::to_string(xref);
  file += "\n%%EOF\n";
  return file;
}

std::expected<std::string, ProofCheckError> pdf_report(const CheckedProof& record, bool key_compared,
                                                       std::optional<Audience> audience) {
  const std::optional<HashBytes> hash = hash_bytes_from_hex(record.sha256);
  if (!hash) return std::unexpected(ProofCheckError::malformed("sha256"));
  const ReportRecord view{record.kind, record.label, record.sha256, record.signer, record.payload};
  return pdf_page(view, *hash, key_compared, audience);
}

std::expected<std::string, ProofCheckError> pdf_report(const SignedDoc& doc,
                                                       std::optional<std::string_view> expected_key,
                                                       std::optional<Audience> audience) {
  const std::expected<CheckedProof, ProofCheckError> record = read_proof_record(doc, expected_key);
  if (!record) return std::unexpected(record.error());
  return pdf_report(*record, expected_key.has_value(), audience);
}

}  // namespace korva
