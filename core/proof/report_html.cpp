/*
 * Builds a self-contained HTML page from a signed proof record by appending pieces to one string.
 * The html_report overload that takes an expected key has the record checked first; the other
 * turns the checked record's fingerprint into bytes, and html_page lays out summary, picture,
 * signer, verify command and record. The record goes in three times, each time encoded for its
 * place: base64 in the save link, entities in the folded block and JSON escapes in the script
 * element. html_page checks nothing itself, so its caller must hand it a record that has passed.
 */
#include "core/proof/report_html.hpp"

#include "core/foundation/codec.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/proof_read.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace korva {

namespace {

// Works byte by byte, which leaves UTF-8 text whole because the bytes of a multi-byte character
// never equal one of these four. Call it once per text: a second pass would turn "&lt;" into
// "&amp;lt;". The single quote stays as it is, so an attribute that holds escaped text must be
// quoted with double quotes.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
}

// One attribute: a blank, the name, "=" and the quoted value.
void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  // The value goes in unescaped. Callers here pass numbers, colours and fixed text; a double quote
  // in the value would end the attribute early.
  out += value;
  out += '"';
}

void attr(std::string& out, std::string_view name, double value) { attr(out, name, num_text(value)); }

// Writes pairs in the form SVG expects, such as "120,100 119.99,100.52". The caller must make sure
// that count points stand in a row from first; a count of zero writes nothing.
void append_points(std::string& out, const Point* first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += num_text(first[i].x);
    out += ',';
    out += num_text(first[i].y);
  }
}

// The signed record as it is stored, made safe to sit inside a script
// element: no "</" can close the element, and no "<!--" can switch the HTML
// parser into the escaped script state in which the element's own end tag is
// no longer seen. Both replacements read back as the same JSON, because "<"
// can only stand inside a JSON string, where "\/" is "/" and "\u003c" is "<".
std::string script_safe_json(const SignedDoc& doc) {
  const std::string text = signed_doc_write_pretty(doc);
  std::string out;
  out.reserve(text.size() + 16);
  // Near the end of the text the four-character compare sees a shorter piece, which can never
  // equal "<!--", so it needs no length check of its own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "<\\/";
      // The slash is already written, so it is skipped: "</b" becomes "<\/b" and not "<\//b".
      ++i;
    } else if (text.compare(i, 4, "<!--") == 0) {
      out += "\\u003c";
    } else {
      out += text[i];
    }
  }
  return out;
}

// The record under the instruction to save it: a link that saves exactly
// the bytes of the record file under the record's own file name, and the same
// text in a block folded by default that a reader can open, select and copy.
// Both work without script. The link carries the bytes in base64, so no
// character of the record can change on the way.
void append_record_block(std::string& out, const SignedDoc& doc, const ReportRecord& record) {
  const std::string text = signed_doc_write_pretty(doc);
  // html_page puts the same name together on its own for the verify command. A change to the
  // naming must reach both places, or the command would name a file that the link does not save.
  const std::string file_name = proof_file_name(record.kind, record.label);
  out += "<p class=\"save\"><a download=\"";
  append_escaped(out, file_name);
  out += "\" href=\"data:application/json;base64,";
  // Base64 has no quote, "&" or "<" in its alphabet, so it can stand in the attribute without
  // escaping.
  out += base64_encode(as_bytes(text));
  out += "\">Save the record as ";
  append_escaped(out, file_name);
  out += "</a></p>\n<details class=\"record\"><summary>Show the record</summary><pre>";
  // An HTML parser drops a line feed that comes directly after the pre tag. The record text begins
  // with "{", so nothing is lost.
  append_escaped(out, text);
  out += "</pre></details>\n";
}

// Goes into the style element as it stands, where entities are not decoded, so it must never
// contain an end tag. The page colours are five variables, which is why the dark scheme only has
// to set those again; the picture has fixed colours and looks the same in both.
constexpr std::string_view kStyle =
    ":root{--bg:#fff;--fg:#0b1218;--mute:#4d5a67;--line:#dce3ea;--ok:#0a6b63}"
    "@media(prefers-color-scheme:dark){:root{--bg:#08090c;--fg:#e8eef3;--mute:#9aa6b2;--line:#1b232c;--ok:#2dd4bf}}"
    "body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.5 system-ui,-apple-system,Segoe UI,sans-serif}"
    "main{max-width:720px;margin:0 auto;padding:24px 18px 48px}"
    "h1{font-size:28px;margin:0 0 4px}"
    ".when{color:var(--mute);margin:0 0 16px}"
    "p{margin:4px 0}"
    ".print{display:flex;gap:18px;align-items:center;flex-wrap:wrap;margin:20px 0;padding:16px;border:1px solid "
    "var(--line);border-radius:16px}"
    ".print svg{width:200px;height:200px;flex:none}"
    ".sig{flex:1;min-width:220px}"
    ".ok{color:var(--ok);font-weight:700}"
    "code{font:13px ui-monospace,Consolas,monospace;overflow-wrap:anywhere}"
    "code.verify{display:block;margin:4px 0;padding:8px;border:1px solid var(--line);border-radius:8px}"
    ".sp{height:12px}"
    ".kick{font:12px ui-monospace,Consolas,monospace;letter-spacing:.12em;text-transform:uppercase;color:var(--mute);"
    "margin:0}"
    "table.facts{border-collapse:collapse;width:100%;margin:12px 0}"
    ".facts th{text-align:left;font-weight:600;padding:8px 14px 8px 0;vertical-align:top;white-space:nowrap}"
    ".facts td{padding:8px 0;border-top:1px solid var(--line)}"
    ".facts tr:first-child td,.facts tr:first-child th{border-top:0}"
    "small{color:var(--mute)}"
    ".two{display:grid;grid-template-columns:1fr 1fr;gap:18px;margin:16px 0}"
    ".two h2,.cover h2{font-size:16px;margin:0 0 4px}"
    ".cover{border:1px solid var(--line);border-radius:12px;padding:12px 16px;margin:16px 0}"
    ".small{font-size:13px;color:var(--mute)}"
    "@media(max-width:560px){.two{grid-template-columns:1fr}}"
    ".limit{border-left:4px solid var(--line);padding-left:12px;color:var(--mute);margin-top:20px}"
    "@media print{.print{break-inside:avoid}}"
    ".save{margin:12px 0 8px}"
    "a{color:var(--ok)}"
    ".record summary{cursor:pointer;color:var(--ok);font-weight:600}"
    ".record pre{font:12px/1.45 ui-monospace,Consolas,monospace;margin:8px 0 0;padding:12px;border:1px solid "
    "var(--line);border-radius:8px;overflow:auto;max-height:60vh;white-space:pre-wrap;overflow-wrap:anywhere}";

// Writes its pieces without line feeds between them; html_page adds one after the body. The
// heading states that the signature is valid, which holds only because the caller passes a checked
// record.
void append_month_body(std::string& out, const ReportRecord& record, std::optional<Audience> audience) {
  out += "<p class=\"kick\">Proof Report \u00b7 ";
  append_escaped(out, month_heading(record.label));
  out += "</p><h1>Signature valid.</h1>";
  out += "<p class=\"when\">This report was made from a signed record on the owner\u2019s device and has not been "
         "changed since. It was checked again when this page was made, against the public key shown below.</p>";
  out += "<table class=\"facts\">";
  for (const ReportRow& row : month_rows(record)) {
    out += "<tr><th>";
    append_escaped(out, row.th);
    out += "</th><td>";
    append_escaped(out, row.td);
    // The small part is optional. With it a cell reads "15 · 12 went fine", without it the dot is
    // left out as well.
    if (!row.small.empty()) {
      out += " <small>\u00b7 ";
      append_escaped(out, row.small);
      out += "</small>";
    }
    out += "</td></tr>";
  }
  out += "</table>";
  out += "<div class=\"two\"><div><h2>What this report shows</h2><p>";
  append_escaped(out, kLeftColumnText);
  out += "</p></div><div><h2>What it does not show</h2><p>";
  append_escaped(out, kRightColumnText);
  out += "</p></div></div>";
  // The audience is picked when the page is made and is not in the signed record, so the block
  // ends with a note that says so.
  if (audience) {
    out += "<div class=\"cover\"><h2>For: ";
    append_escaped(out, cover_title(*audience));
    out += "</h2><p>";
    // The sentence takes the month without its year: for the label 2025-03 it says "March", while
    // the line at the top says "March 2025".
    append_escaped(out, cover_sentence(*audience, label_month_name(record.label)));
    out += "</p><p class=\"small\">";
    append_escaped(out, kCoverNote);
    out += "</p></div>";
  }
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string html_line(std::size_t index, std::string_view text) {
  std::string out;
  if (index == 0) {
    out = "<h1>";
    append_escaped(out, text);
    out += "</h1>";
  } else if (index == 1) {
    out = "<p class=\"when\">";
    append_escaped(out, text);
    out += "</p>";
  } else if (text.empty()) {
    out = "<div class=\"sp\"></div>";
  } else {
    // HTML folds runs of blanks into one, so the leading blanks that indent
    // a line (the assistants under their heading) are written as non-breaking
    // spaces, which keep their width.
    out = "<p>";
    std::size_t blanks = 0;
    // The length test ends the loop on a line of blanks only. Three blanks give three entities,
    // and substr(3) is then a valid empty piece. Blanks after the first other character are not
    // touched.
    while (blanks < text.size() && text[blanks] == ' ') {
      out += "&nbsp;";
      ++blanks;
    }
    append_escaped(out, text.substr(blanks));
    out += "</p>";
  }
  return out;
}

std::string svg_picture(const HashBytes& h) {
  constexpr double kSide = 200;
  // Half the side, 100 here, serves as both centre coordinates and as the full radius; the circles
  // below are fractions of it.
  constexpr double a = kSide * 0.5;
  const Lightprint lp = build_lightprint(h, kSide);
  std::string out;
  out.reserve(160 * 1024);

  out += "<svg";
  attr(out, "xmlns", "http://www.w3.org/2000/svg");
  attr(out, "viewBox", "0 0 " + num_text(kSide) + " " + num_text(kSide));
  attr(out, "width", kSide);
  attr(out, "height", kSide);
  attr(out, "role", "img");
  attr(out, "aria-label", "Light-print drawn from the record\u2019s SHA-256");
  out += "><defs><radialGradient";
  // The disc's fill refers to this id, so the two must change together.
  attr(out, "id", "lp-bg");
  attr(out, "gradientUnits", "userSpaceOnUse");
  attr(out, "cx", a);
  attr(out, "cy", 0.9 * a);
  attr(out, "r", a);
  out += "><stop offset=\"0\" stop-color=\"#141c45\"/><stop offset=\".75\" stop-color=\"#080b1c\"/>"
         "<stop offset=\"1\" stop-color=\"#05060d\"/></radialGradient></defs>";
  // SVG paints in document order, so the order of these blocks is the stacking: disc, rings,
  // ticks, hexagon, dots and the rim on top.
  out += "<circle";
  attr(out, "cx", a);
  attr(out, "cy", a);
  attr(out, "r", 0.98 * a);
  attr(out, "fill", "url(#lp-bg)");
  out += "/>";

  for (const LightprintRing& ring : lp.rings) {
    // A polyline has one stroke colour, so each ring is cut into 60 pieces to let the colour
    // change along it. With 241 points the step is 4 and each piece has 5 points, the last running
    // from 236 to 240. The ring needs at least 61 points, and the count less one should divide by
    // 60, because a remainder is not drawn.
    const std::size_t step = (ring.points.size() - 1) / 60;
    char opacity[32];
    // Always two decimals, so 0.5 is written "0.50", where num_text would drop the zero.
    std::snprintf(opacity, sizeof opacity, "%.2f", ring.opacity);
    const std::string width = num_text(ring.width);
    for (std::size_t i = 0; i < 60; ++i) {
      const Point* first = &ring.points[i * step];
      // One point more than the step, so a piece ends on the point where the next one starts and
      // no gap opens between them.
      const std::size_t count = step + 1;
      const Point& middle = first[count / 2];
      // The whole piece takes the colour at the angle of its middle point, seen from the centre.
      // For 5 points that is index 2.
      const Rgb colour = ring_color_at(ring, std::atan2(middle.y - a, middle.x - a));
      out += "<polyline fill=\"none\"";
      attr(out, "stroke", rgb_css(colour));
      attr(out, "stroke-opacity", opacity);
      attr(out, "stroke-width", width);
      out += " stroke-linecap=\"round\" stroke-linejoin=\"round\" points=\"";
      append_points(out, first, count);
      out += "\"/>";
    }
  }

  // 1.6 units at this side length, the same for every tick.
  const std::string tick_width = num_text(0.008 * kSide);
  for (const LightprintTick& tick : lp.ticks) {
    out += "<line";
    attr(out, "x1", tick.x1);
    attr(out, "y1", tick.y1);
    attr(out, "x2", tick.x2);
    attr(out, "y2", tick.y2);
    attr(out, "stroke", rgb_css(hsl_rgb(tick.hue, tick.light)));
    attr(out, "stroke-opacity", ".95");
    attr(out, "stroke-width", tick_width);
    attr(out, "stroke-linecap", "round");
    out += "/>";
  }

  out += "<polygon points=\"";
  // A polygon closes itself, so the first corner need not be repeated at the end.
  append_points(out, lp.hexagon.data(), lp.hexagon.size());
  out += '"';
  attr(out, "fill", "rgb(216,244,255)");
  attr(out, "fill-opacity", ".08");
  attr(out, "stroke", "rgb(216,244,255)");
  attr(out, "stroke-opacity", ".7");
  attr(out, "stroke-width", lp.hex_width);
  out += "/>";

  // The number of dots depends on the hash, and there may be none.
  for (const Point& dot : lp.dots) {
    out += "<circle";
    attr(out, "cx", dot.x);
    attr(out, "cy", dot.y);
    attr(out, "r", lp.dot_radius);
    attr(out, "fill", "#D8F4FF");
    out += "/>";
  }

  out += "<circle";
  attr(out, "cx", a);
  attr(out, "cy", a);
  // A radius of 97 keeps the rim just inside the edge of the disc, which is at 98.
  attr(out, "r", 0.97 * a);
  attr(out, "fill", "none");
  attr(out, "stroke", "rgb(111,134,255)");
  attr(out, "stroke-opacity", ".35");
  attr(out, "stroke-width", lp.rim_width);
  out += "/></svg>";
  return out;
}

// hash must be the bytes of record.sha256: the picture is drawn from the one and the printed
// fingerprint comes from the other, and nothing here compares them. key_compared only chooses the
// wording about the signer.
std::string html_page(const SignedDoc& doc, const ReportRecord& record, const HashBytes& hash, bool key_compared,
                      std::optional<Audience> audience) {
  std::string out;
  // Leaves room for the picture, by far the largest fixed part, and for the payload, so that the
  // string seldom has to grow.
  out.reserve(200 * 1024 + doc.payload.size() * 2);
  out += "<!doctype html>\n";
  out += "<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\">\n";
  out += "<title>Halvion Korva - ";
  append_escaped(out, record.label);
  out += "</title>\n";
  out += "<style>";
  out += kStyle;
  out += "</style></head><body><main>\n";

  if (record.kind == kProofKindMonth) {
    append_month_body(out, record, audience);
  } else {
    const std::vector<std::string> lines = period_lines(record);
    // The index decides the markup: the first line becomes the heading and the second the period.
    for (std::size_t i = 0; i < lines.size(); ++i) out += html_line(i, lines[i]);
  }
  out += '\n';

  out += "<div class=\"print\">";
  out += svg_picture(hash);
  out += "<div class=\"sig\"><p class=\"ok\">&#10003; Signature valid when this page was made</p><p>";
  out += key_compared ? "signed by this computer\u2019s key"
                      : "signed by the key below (not compared with a known key on this page)";
  out += ".</p><p>Signer key: <code>";
  append_escaped(out, record.signer);
  out += "</code></p><p>Record fingerprint (SHA-256): <code>";
  append_escaped(out, record.sha256);
  out += "</code></p><p>The picture is drawn from that fingerprint. Change one number in the record and the "
         "picture changes.</p></div></div>\n";
  out += "<p class=\"limit\">";
  append_escaped(out, kPrintedLimit);
  out += "</p>\n";
  // The exact command, with the key it is checked against: on another
  // computer there is no owner key to compare with.
  const std::string file_name =
      std::string(proof_kind_short(record.kind)) + "-" + std::string(record.label) + ".json";
  out += "<p>Check it again, offline: save the record below as <code>";
  append_escaped(out, file_name);
  out += "</code> and run <code class=\"verify\">korva proof verify --key ";
  append_escaped(out, record.signer);
  out += ' ';
  append_escaped(out, file_name);
  out += "</code></p>\n";
  // Has to follow the instruction above, which tells the reader to save the record "below".
  append_record_block(out, doc, record);
  out += "<script type=\"application/json\" id=\"record\">";
  // Entities are not decoded inside a script element, so append_escaped would spoil the JSON here;
  // script_safe_json uses JSON's own escapes instead. With the type application/json the browser
  // treats the content as data and does not run it.
  out += script_safe_json(doc);
  out += "</script></main></body></html>\n";
  return out;
}

std::expected<std::string, ProofCheckError> html_report(const SignedDoc& doc, const CheckedProof& record,
                                                        bool key_compared, std::optional<Audience> audience) {
  // The picture needs the fingerprint as bytes, so a text that does not convert ends here, before
  // any of the page is built.
  const std::optional<HashBytes> hash = hash_bytes_from_hex(record.sha256);
  if (!hash) return std::unexpected(ProofCheckError::malformed("sha256"));
  const ReportRecord view{record.kind, record.label, record.sha256, record.signer, record.payload};
  return html_page(doc, view, *hash, key_compared, audience);
}

std::expected<std::string, ProofCheckError> html_report(const SignedDoc& doc,
                                                        std::optional<std::string_view> expected_key,
                                                        std::optional<Audience> audience) {
  // The check comes first, so a record that fails it gives its reason and no page.
  const std::expected<CheckedProof, ProofCheckError> record = read_proof_record(doc, expected_key);
  if (!record) return std::unexpected(record.error());
  // At this point a given key has already passed the comparison in the check, so its mere presence
  // is enough for the page to name this computer's key as the signer.
  return html_report(doc, *record, expected_key.has_value(), audience);
}

}  // namespace korva
