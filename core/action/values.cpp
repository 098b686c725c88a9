#include "core/action/values.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <utility>

#include "core/foundation/ascii_text.hpp"
#include "core/action/crypto_address.hpp"
#include "core/action/domain.hpp"
#include "core/action/iban.hpp"
#include "core/action/url.hpp"
#include "core/action/values_scan.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/regex.hpp"

namespace korva {
namespace {

constexpr std::array<std::string_view, 7> kKindNames = {"email", "domain", "iban", "crypto", "amount", "url", "phone"};

// The patterns of the six scans. The e-mail and amount patterns are only
// ever matched anchored (\G) at a start the scan has chosen itself; see the
// scans below for why.
constexpr std::string_view kEmailPattern = R"([A-Za-z0-9._%+\-]+@[\p{L}0-9.\-]+\.[\p{L}]{2,})";
constexpr std::string_view kUrlPattern = R"(https?://[^\s<>"')\]]+)";
constexpr std::string_view kIbanPattern = R"(\b[A-Za-z]{2}\d{2}(?:[ \-]?[A-Za-z0-9]{1,5}){2,12})";
constexpr std::string_view kCryptoPattern =
    R"(\b(?:0x[0-9a-fA-F]{40}|[13][1-9A-HJ-NP-Za-km-z]{25,34}|(?i:bc1|tb1)[0-9a-zA-Z]{8,87})\b)";
constexpr std::string_view kPhonePattern = R"((?:\+|00)\d[\d\s().\-]{7,17}\d|\b0\d[\d\s.\-]{7,12}\d\b)";
constexpr std::string_view kAmountPattern =
    R"((?i)(?:[€$£]\s?\d[\d.,\s]*\d|\d[\d.,\s]*\d\s?(?:EUR|USD|GBP|RON|CHF|PLN|HUF|CZK|BGN|SEK|DKK|NOK|[€$£])))";
constexpr std::string_view kCurrencyCodePattern = R"((?i)\b(EUR|USD|GBP|RON|CHF|PLN|HUF|CZK|BGN|SEK|DKK|NOK)\b)";
constexpr std::string_view kNumberPattern = R"(\d[\d.,\s]*\d|\d)";

std::string anchored(std::string_view pattern) { return "\\G(?:" + std::string(pattern) + ")"; }

struct Patterns {
  Regex email_at{anchored(kEmailPattern)};
  Regex url{kUrlPattern};
  Regex iban{kIbanPattern};
  Regex crypto{kCryptoPattern};
  Regex phone{kPhonePattern};
  Regex amount_at{anchored(kAmountPattern)};
  Regex amount_start{R"([€$£\d])"};
  Regex amount_run_at{R"(\G[\d.,\s]+)"};
  Regex currency_code{kCurrencyCodePattern};
  Regex number{kNumberPattern};
  Regex space{R"(\s+)"};
};

// Compiled once, on first use, and shared read-only from then on.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

using ValueSet = std::set<FoundValue>;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::size_t next_char(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && i - at < 4) ++i;
  return i;
}

// Calls `take` with every match of `re`, left to right and not
// overlapping, as a plain search would find them. The patterns walked this
// way do a bounded amount of work at each start, so the engine never gives
// up on them for backtracking; should it fail anyway (out of memory), the
// scan ends there rather than retrying start after start.
template <class Take>
void for_each_match(const Regex& re, std::string_view text, Take&& take) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto found = re.find(text, pos);
    if (!found || !found->has_value()) return;
    const RegexMatch& m = **found;
    take(m.begin(), m.end());
    pos = m.end() > pos ? m.end() : next_char(text, pos);
  }
}

// ---- 1. E-mail --------------------------------------------------------------

bool is_local_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '.' || c == '_' ||
         c == '%' || c == '+' || c == '-';
}

void add_email(std::string_view m, ValueSet& out) {
  auto stripped = [](char c) { return c == '"' || c == '<' || c == '>'; };
  while (!m.empty() && stripped(m.front())) m.remove_prefix(1);
  while (!m.empty() && stripped(m.back())) m.remove_suffix(1);
  const std::size_t at = m.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view local_part = m.substr(0, at);
  std::string_view domain = m.substr(at + 1);
  if (local_part.empty() || local_part.size() > 64 || domain.empty()) return;
  for (char c : local_part) {
    if (is_ascii_space(c)) return;
  }
  std::string local;
  for (char c : local_part) {
    if (c == '+') break;
    local.push_back(ascii_lower(c));
  }
  if (local.empty()) return;
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->find('.') == std::string::npos) return;
  out.insert({ValueKind::Email, local + "@" + *ascii});
  if (auto registrable = registrable_domain(*ascii)) out.insert({ValueKind::Domain, std::move(*registrable)});
}

// A plain left-to-right search may re-read a long run of local-part
// characters from every start inside it, which is quadratic in the run
// (PCRE2's interpreter does, and it is what runs where the JIT is not
// allowed).
// Every match holds an '@', and its local part is exactly the run of
// local-part characters before that '@' (the run cannot hold an '@'), so
// the leftmost match for each '@' can only start where that run starts;
// one anchored attempt per '@' finds the same matches in linear time.
template <class Take>
void scan_emails(std::string_view text, Take&& take) {
  const Regex& re = patterns().email_at;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = text.find('@', pos);
    if (at == std::string_view::npos) return;
    std::size_t start = at;
    while (start > pos && is_local_char(text[start - 1])) --start;
    if (start < at) {
      // The search ends at the next '@', which no match can cross. Without
      // that bound the engine would look for the pattern's last literal
      // ('.') from every '@' to the end of the text: quadratic again.
      const std::size_t next_at = text.find('@', at + 1);
      const std::string_view segment = text.substr(0, next_at);
      auto found = re.find(segment, start);
      if (found && found->has_value()) {
        take((*found)->begin(), (*found)->end());
        pos = (*found)->end();
        continue;
      }
    }
    pos = at + 1;
  }
}

// ---- 2. URL -----------------------------------------------------------------

void add_url(std::string_view m, ValueSet& out) {
  while (!m.empty() && (m.back() == '.' || m.back() == ',' || m.back() == ';')) m.remove_suffix(1);
  auto url = parse_web_url(m);
  if (!url || url->host.empty()) return;
  url->fragment.reset();
  out.insert({ValueKind::Url, serialise_web_url(*url)});
  if (auto registrable = registrable_domain(url->host)) out.insert({ValueKind::Domain, std::move(*registrable)});
}

// ---- 3. IBAN ------------------------------------------------------------------

// The longest prefix of the match (from the whole match down to 15 bytes)
// that is a valid IBAN. Dropping blanks and hyphens and upper-casing commute
// with taking a prefix, so the compact form is built once and its prefixes
// are checked, longest first.
std::optional<std::string> iban_in_match(std::string_view m) {
  if (m.size() < 15) return std::nullopt;
  std::string compact;
  std::size_t shortest = 0;  // compact length of the 15-byte prefix
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!is_ascii_space(m[i]) && m[i] != '-') compact.push_back(ascii_upper(m[i]));
    if (i + 1 == 15) shortest = compact.size();
  }
  const std::size_t longest = std::min<std::size_t>(compact.size(), 34);
  for (std::size_t length = longest; length >= std::max<std::size_t>(shortest, 15) && length > 0; --length) {
    if (auto iban = iban_compact(std::string_view(compact).substr(0, length))) return iban;
  }
  return std::nullopt;
}

// ---- 5. Phone -----------------------------------------------------------------

std::optional<std::string> phone_value(std::string_view m) {
  std::string kept;
  for (char c : m) {
    if (is_ascii_digit(c) || c == '+') kept.push_back(c);
  }
  std::string_view rest = kept;
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  } else if (rest.starts_with("00")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('0')) {
    // A national number: without a country code of our own to put in
    // front, the digits after the trunk zero are kept as they are. The
    // value only has to come out the same wherever it is made.
    rest.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  if (rest.find('+') != std::string_view::npos || rest.size() < 8 || rest.size() > 15 || rest.front() == '0') {
    return std::nullopt;
  }
  return "+" + std::string(rest);
}

// ---- 6. Amount ----------------------------------------------------------------

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<std::string> amount_value(std::string_view m) {
  const Patterns& p = patterns();
  std::string currency;
  if (m.find("€") != std::string_view::npos) {
    currency = "EUR";
  } else if (m.find('$') != std::string_view::npos) {
    currency = "USD";
  } else if (m.find("£") != std::string_view::npos) {
    currency = "GBP";
  } else {
    auto code = p.currency_code.find(m);
    if (!code || !code->has_value()) return std::nullopt;
    for (char c : (*code)->group(m, 1)) currency.push_back(ascii_upper(c));
  }
  auto number_match = p.number.find(m);
  if (!number_match || !number_match->has_value()) return std::nullopt;
  const std::string_view raw = (*number_match)->group(m);
  std::string number;
  std::size_t copied = 0;
  for_each_match(p.space, raw, [&](std::size_t b, std::size_t e) {
    number.append(raw.substr(copied, b - copied));
    copied = e;
  });
  number.append(raw.substr(copied));

  std::string_view integer_part = number;
  std::string fraction;
  if (const std::size_t sep = number.find_last_of(".,"); sep != std::string::npos) {
    const std::string_view tail = std::string_view(number).substr(sep + 1);
    const std::size_t n = count_code_points(tail);
    if (n == 1 || n == 2) {
      fraction = std::string(tail);
      integer_part = std::string_view(number).substr(0, sep);
      if (n == 1) fraction.push_back('0');
    }
  }
  if (fraction.empty()) fraction = "00";
  std::string joined;
  for (char c : integer_part) {
    if (is_ascii_digit(c)) joined.push_back(c);
  }
  joined += fraction;
  std::uint64_t minor = 0;
  const auto [end, ec] = std::from_chars(joined.data(), joined.data() + joined.size(), minor);
  if (ec != std::errc() || end != joined.data() + joined.size()) return std::nullopt;
  return std::to_string(minor) + " " + currency;
}

bool starts_with_symbol(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  return rest.starts_with("€") || rest.starts_with('$') || rest.starts_with("£");
}

// Every amount starts at a currency symbol or at a digit. A plain search
// may, from each digit of a long run of digits, blanks and separators, read
// to the end of the run looking for a currency, which is quadratic in the
// run (without the JIT, 64 KB of "1 1 1 ..." takes minutes). Every digit of one run sees the same run end, and the later the
// start the fewer ends it may use, so when the first digit of a run fails
// every other digit of that run fails as well: the scan tries the first one
// anchored and then moves past the run. It finds exactly the matches the
// plain search finds.
template <class Take>
void scan_amounts(std::string_view text, Take&& take) {
  const Patterns& p = patterns();
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto start = p.amount_start.find(text, pos);
    if (!start || !start->has_value()) return;
    const std::size_t s = (*start)->begin();
    auto found = p.amount_at.find(text, s);
    if (found && found->has_value()) {
      take((*found)->begin(), (*found)->end());
      pos = (*found)->end();
      continue;
    }
    pos = (*start)->end();
    if (!starts_with_symbol(text, s)) {
      auto run = p.amount_run_at.find(text, s);
      if (run && run->has_value()) pos = std::max(pos, (*run)->end());
    }
  }
}

// ---- The scans' reading of the text ---------------------------------------------

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Where a piece of at most `limit` bytes that starts at `from` should end: at
// a byte that starts a character, so no character is cut in two.
std::size_t piece_end(std::string_view text, std::size_t from, std::size_t limit) {
  std::size_t end = std::min(text.size(), from + limit);
  while (end < text.size() && end > from && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end == from ? std::min(text.size(), from + limit) : end;
}

void append_scan_form(std::string_view piece, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc == nullptr) fatal("the NFKC normaliser is not available");
  // Ill-formed bytes come in as U+FFFD.
  const icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
  const icu::UnicodeString normal = nfkc->normalize(wide, status);
  if (U_FAILURE(status)) fatal("NFKC normalisation failed");
  for (std::int32_t i = 0; i < normal.length();) {
    UChar32 c = normal.char32At(i);
    i = normal.moveIndex32(i, 1);
    if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      const std::int32_t digit = u_charDigitValue(c);
      if (digit >= 0 && digit <= 9) c = '0' + digit;
    }
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
    if (error) {
      // A lone surrogate, which well-formed input never gives.
      n = 0;
      U8_APPEND_UNSAFE(buf, n, 0xFFFD);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string value_scan_form(std::string_view text) {
  if (all_ascii(text)) return std::string(text);
  // ICU counts in 32-bit lengths: a longer text is read in pieces, each cut
  // at a character boundary.
  constexpr std::size_t kPiece = std::size_t{1} << 28;
  std::string out;
  out.reserve(text.size());
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = piece_end(text, from, kPiece);
    append_scan_form(text.substr(from, end - from), out);
    from = end;
  }
  return out;
}

std::string_view value_kind_name(ValueKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<ValueKind> value_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ValueKind>(i);
  }
  return std::nullopt;
}

std::vector<FoundValue> extract_values(std::string_view written) {
  const Patterns& p = patterns();
  // Plain ASCII text is its own scan form and is read where it lies.
  std::string scan_form;
  std::string_view text = written;
  if (!all_ascii(written)) {
    scan_form = value_scan_form(written);
    text = scan_form;
  }
  ValueSet found;

  scan_emails(text, [&](std::size_t b, std::size_t e) { add_email(text.substr(b, e - b), found); });

  for_each_match(p.url, text, [&](std::size_t b, std::size_t e) { add_url(text.substr(b, e - b), found); });

  std::vector<Span> iban_spans;
  for_each_match(p.iban, text, [&](std::size_t b, std::size_t e) {
    if (auto iban = iban_in_match(text.substr(b, e - b))) {
      found.insert({ValueKind::Iban, std::move(*iban)});
      iban_spans.push_back({b, e});
    }
  });

  for_each_match(p.crypto, text, [&](std::size_t b, std::size_t e) {
    if (auto address = crypto_address_value(text.substr(b, e - b))) {
      found.insert({ValueKind::Crypto, std::move(*address)});
    }
  });

  // Both lists run left to right, so one walk over the IBAN spans serves
  // every phone match.
  std::size_t next_span = 0;
  for_each_match(p.phone, text, [&](std::size_t b, std::size_t e) {
    while (next_span < iban_spans.size() && iban_spans[next_span].end <= b) ++next_span;
    if (next_span < iban_spans.size() && iban_spans[next_span].begin < e) return;
    if (auto phone = phone_value(text.substr(b, e - b))) found.insert({ValueKind::Phone, std::move(*phone)});
  });

  scan_amounts(text, [&](std::size_t b, std::size_t e) {
    if (auto value = amount_value(text.substr(b, e - b))) found.insert({ValueKind::Amount, std::move(*value)});
  });

  return std::vector<FoundValue>(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

std::vector<FoundValue> url_carried_values(std::string_view address) {
  return extract_values(url_carried_text(address));
}

std::vector<FoundValue> url_values(std::string_view address) {
  std::vector<FoundValue> values = extract_values(address);
  std::vector<FoundValue> carried = url_carried_values(address);
  values.insert(values.end(), std::make_move_iterator(carried.begin()), std::make_move_iterator(carried.end()));
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

MatchSpans email_match_spans(std::string_view text) {
  MatchSpans spans;
  scan_emails(text, [&](std::size_t b, std::size_t e) { spans.emplace_back(b, e); });
  return spans;
}

MatchSpans amount_match_spans(std::string_view text) {
  MatchSpans spans;
  scan_amounts(text, [&](std::size_t b, std::size_t e) { spans.emplace_back(b, e); });
  return spans;
}

std::optional<std::string_view> next_email_domain(std::span<const FoundValue>& rest) {
  while (!rest.empty()) {
    const FoundValue& v = rest.front();
    rest = rest.subspan(1);
    if (v.kind != ValueKind::Email) continue;
    const std::size_t at = v.value.rfind('@');
    return std::string_view(v.value).substr(at == std::string::npos ? 0 : at + 1);
  }
  return std::nullopt;
}

bool keep_unless_known_domain(const std::set<std::string, std::less<>>& domains, const FoundValue& value) {
  return value.kind != ValueKind::Domain || !domains.contains(value.value);
}

}  // namespace korva
