#include "core/proof/report_pdf.hpp"

#include "core/proof/proof_read.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace korva {

namespace {

constexpr double kSize = 210;
constexpr double kLeft = 335;  // the picture's left edge on the page
constexpr double kTop = 770;   // the picture's top edge on the page

// The page has no transparency: a colour drawn with an opacity is blended
// over the picture's background (#080b1c) beforehand.
Rgb blend(const Rgb& c, double opacity) {
  const double rest = 1.0 - opacity;
  return Rgb{c.r * opacity + (8.0 / 255.0) * rest, c.g * opacity + (11.0 / 255.0) * rest,
             c.b * opacity + (28.0 / 255.0) * rest};
}

void append_page_point(std::string& out, const Point& p, std::string_view op) {
  out += num_text(p.x + kLeft);
  out += ' ';
  out += num_text(kTop - p.y);
  out += ' ';
  out += op;
  out += '\n';
}

void append_text_line(std::string& out, std::string_view text) {
  out += '(';
  out += pdf_escape(pdf_ascii(text));
  out += ") Tj T*\n";
}

std::vector<std::string> report_lines(const ReportRecord& record, std::optional<Audience> audience) {
  if (record.kind != kProofKindMonth) return period_lines(record);
  std::vector<std::string> lines;
  lines.reserve(40);
  lines.emplace_back("Proof Report");
  lines.push_back(month_heading(record.label));
  lines.emplace_back();
  for (const ReportRow& row : month_rows(record)) {
    lines.push_back(row.th + ": " + row.td);
    if (!row.small.empty()) lines.push_back("   " + row.small);
  }
  lines.emplace_back();
  const auto indented = [&](std::string_view text) {
    for (const std::string& line : wrap_words(text, 70)) lines.push_back("   " + line);
  };
  lines.emplace_back(kLeftColumnHeading);
  indented(kLeftColumnText);
  lines.emplace_back(kRightColumnHeading);
  indented(kRightColumnText);
  if (audience) {
    lines.emplace_back();
    lines.push_back("For: " + std::string(cover_title(*audience)));
    indented(cover_sentence(*audience, label_month_name(record.label)));
    indented(kCoverNote);
  }
  return lines;
}

constexpr std::string_view kFooterText =
    "The picture is drawn from the record's SHA-256. Check this record again, offline, with: korva proof verify "
    "<file>.json";

}  // namespace

std::string pdf_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '?';
    // One "?" per character: skip the continuation bytes of a well-formed
    // sequence, and a single byte of anything else.
    std::size_t length = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
      ++taken;
    }
    i += taken < length ? 1 : length;
  }
  return out;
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
  const double cx = a + kLeft;  // 440
  const double cy = kTop - a;   // 665
  std::string out;
  out.reserve(96 * 1024);

  out += "q\n";
  out += pdf_circle_path(cx, cy, 0.98 * a);
  out += "W n\n";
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
    out += num_text(tick.x1 + kLeft);
    out += ' ';
    out += num_text(kTop - tick.y1);
    out += " m ";
    out += num_text(tick.x2 + kLeft);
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
    out += pdf_circle_path(dot.x + kLeft, kTop - dot.y, lp.dot_radius);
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
  std::string stream = pdf_picture(hash);
  stream += "0 g BT /F1 12 Tf 14 TL 50 790 Td\n";
  const std::vector<std::string> lines = report_lines(record, audience);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) stream += "/F1 22 Tf 28 TL\n";
    if (i == 1) stream += "/F1 12 Tf 18 TL\n";
    if (i == 2) stream += "/F1 11 Tf 15 TL\n";
    append_text_line(stream, lines[i]);
  }
  stream += "ET\n";

  stream += "BT /F2 9 Tf 335 535 Td 13 TL\n";
  append_text_line(stream, "Signature valid when this PDF was made.");
  append_text_line(stream, key_compared ? "Signed by this computer's key." : "Signed by the key below.");
  append_text_line(stream, "Signer key: " + std::string(record.signer.substr(0, 16)));
  append_text_line(stream, "SHA-256 of the record:");
  append_text_line(stream, record.sha256.substr(0, 32));
  append_text_line(stream, record.sha256.size() > 32 ? record.sha256.substr(record.sha256.size() - 32) : record.sha256);
  stream += "ET\n";

  stream += "BT /F1 10 Tf 12 TL 50 120 Td\n";
  for (const std::string& line : wrap_words(kPrintedLimit, 95)) append_text_line(stream, line);
  for (const std::string& line : wrap_words(kFooterText, 95)) append_text_line(stream, line);
  stream += "ET\n";

  const std::array<std::string, 6> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
      "/F2 6 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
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
