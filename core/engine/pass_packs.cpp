/*
 * Reads the embedded pack table into PassPack values and picks the one that suits a sentence.
 * Loading goes from JSON text through read_pack_file and read_pass_pack, and the first error ends
 * it. Choosing either compares ids or scores: the sentence is folded, split into words, and each
 * pack's own words are counted against them. Folding has to come before matching, because pack
 * words are stored in lower case without marks. The one shared state is the table inside
 * pass_packs, which is never changed once built.
 */
#include "core/engine/pass_packs.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>

#include "core/foundation/lower_case.hpp"
#include "core/config/embedded.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

constexpr std::string_view kPacksPath = "config/pass-packs.json";

ReadResult<std::vector<PassOp>> read_pass_ops(const Json& v) { return read_list<PassOp>(v, read_pass_op); }

// Letters and digits in the sense of Unicode: the Alphabetic property, or a
// numeric general category (decimal digits, letter numbers, other numbers).
bool is_word_char(UChar32 c) {
  // Alphabetic alone would drop digits: "½" and "٣" are words only through the category test
  // below.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Reads the character at `at`; gives its end, and -1 as the character for
// bytes that do not form one (each such byte is skipped on its own).
std::pair<UChar32, std::size_t> char_at(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // U8_NEXT reads before it checks the end, so `at` must be below the text's size; both loops in
  // next_sentence_word test that first.
  U8_NEXT(bytes, i, length, c);
  return {c, static_cast<std::size_t>(i)};
}

// The Romanian letters that people type with or without their marks, in
// both the comma-below and the older cedilla forms.
struct Fold {
  std::string_view from;
  char to;
};
// Only lower-case forms are listed, so text must be lower-cased before the lookup.
constexpr std::array<Fold, 7> kRomanianFolds = {{
    {"\u00e2", 'a'},
    {"\u00ee", 'i'},
    {"\u0103", 'a'},
    {"\u015f", 's'},
    {"\u0219", 's'},
    {"\u0163", 't'},
    {"\u021b", 't'},
}};

}  // namespace

ReadResult<PackTitle> read_pack_title(const Json& v) {
  PackTitle t;
  // read_record fills the fields through the references in this list and returns an error or
  // nothing. The list's order is also the order of the array form, so swapping entries would swap
  // the two texts.
  if (auto err =
          read_record(v, "struct PackTitle", {required("en", t.en, read_string), required("ro", t.ro, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return t;
}

ReadResult<PassPack> read_pass_pack(const Json& v) {
  PassPack p;
  // A missing `desc` leaves p.desc as constructed, with two empty strings; any other missing field
  // is an error. In the array form `desc` still holds the third place.
  if (auto err = read_record(
          v, "struct PassPack",
          {required("id", p.id, read_string), required("title", p.title, read_pack_title),
           defaulted("desc", p.desc, read_pack_title),
           required("words", p.words, [](const Json& x) { return read_list<std::string>(x, read_string); }),
           required("does_alone", p.does_alone, read_pass_ops), required("asks_first", p.asks_first, read_pass_ops),
           required("never", p.never, read_pass_ops)})) {
    return std::unexpected(std::move(*err));
  }
  return p;
}

ReadResult<PackFile> read_pack_file(const Json& v) {
  PackFile f;
  if (auto err = read_record(v, "struct PackFile", {required("packs", f.packs, [](const Json& x) {
                               return read_list<PassPack>(x, read_pass_pack);
                             })})) {
    return std::unexpected(std::move(*err));
  }
  return f;
}

ReadResult<PackFile> pack_file_from_json_text(std::string_view text) {
  return read_from_text<PackFile>(text, read_pack_file);
}

std::span<const PassPack> pass_packs() {
  // A function-local static is built exactly once; callers that arrive
  // meanwhile wait for it.
  static const PackFile file = [] {
    const auto text = embedded_file(kPacksPath);
    // The dereferences after both checks rely on fatal not returning.
    if (!text) fatal(std::string(kPacksPath) + " is valid: the table is not embedded");
    auto r = pack_file_from_json_text(*text);
    if (!r) fatal(std::string(kPacksPath) + " is valid: " + r.error().text());
    // `*r` is not a local variable, so without the move the whole table would be copied.
    return std::move(*r);
  }();
  // The span views the static table, so pack pointers taken from it stay good until the program
  // exits.
  return file.packs;
}

// The first loop skips separators, the second extends the word. For "ad-hoc" the first call
// returns "ad" and leaves the cursor at 2; the next skips the hyphen and returns "hoc" with the
// cursor at 6.
std::optional<std::string> next_sentence_word(std::string_view text, std::size_t& cursor) {
  while (cursor < text.size()) {
    auto [c, next] = char_at(text, cursor);
    if (c >= 0 && is_word_char(c)) break;
    cursor = next;
  }
  if (cursor >= text.size()) return std::nullopt;
  const std::size_t begin = cursor;
  while (cursor < text.size()) {
    auto [c, next] = char_at(text, cursor);
    // The cursor stays on the separator, which the next call skips. Testing for a negative
    // character first keeps it away from the ICU property lookups.
    if (c < 0 || !is_word_char(c)) break;
    cursor = next;
  }
  return std::string(text.substr(begin, cursor - begin));
}

std::string fold_sentence(std::string_view sentence) {
  const std::string lowered = lower_case(sentence);
  std::string out;
  out.reserve(lowered.size());
  std::string_view rest = lowered;
  while (!rest.empty()) {
    bool folded = false;
    // A match cannot begin inside another character, since UTF-8 lead bytes and continuation bytes
    // never share values.
    for (const Fold& fold : kRomanianFolds) {
      if (rest.starts_with(fold.from)) {
        out.push_back(fold.to);
        rest.remove_prefix(fold.from.size());
        folded = true;
        break;
      }
    }
    if (!folded) {
      // Copies one byte; the remaining bytes of a longer character follow on later rounds, so "é"
      // comes out whole.
      out.push_back(rest.front());
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::vector<std::string> sentence_words(std::string_view sentence) {
  const std::string folded = fold_sentence(sentence);
  std::vector<std::string> words;
  std::size_t cursor = 0;
  while (auto word = next_sentence_word(folded, cursor)) words.push_back(std::move(*word));
  return words;
}

std::uint32_t pack_word_hits(std::span<const std::string> words, const PassPack& pack) {
  // The explicit span selects the overload that takes a bare word list; passing `pack` on would
  // call this function again.
  return pack_word_hits(words, std::span<const std::string>(pack.words));
}

std::expected<const PassPack*, PassAdminError> choose_pass_pack(std::span<const PassPack> packs,
                                                                std::string_view sentence,
                                                                std::optional<std::string_view> pack_id) {
  // A given id settles the matter: the sentence is ignored, the comparison is exact, and an
  // unknown id does not fall back to scoring.
  if (pack_id) {
    for (const PassPack& pack : packs) {
      if (pack.id == *pack_id) return &pack;
    }
    return std::unexpected(PassAdminError::unknown());
  }
  const std::vector<std::string> words = sentence_words(sentence);
  const PassPack* best = nullptr;
  // Starting at 0 is why the test below also needs hits > 0; with ">=" alone a pack without a
  // single match would win. For "draft inbox" followups scores 1, inbox-triage ties with 1 and
  // replaces it, and ad-report with 0 changes nothing.
  std::uint32_t best_hits = 0;
  for (const PassPack& pack : packs) {
    const std::uint32_t hits = pack_word_hits(words, pack);
    // ">=": on a tie the later pack in the file wins.
    if (hits > 0 && hits >= best_hits) {
      best = &pack;
      best_hits = hits;
    }
  }
  if (!best) return std::unexpected(PassAdminError::no_pack());
  return best;
}

std::expected<const PassPack*, PassAdminError> choose_pass_pack(std::string_view sentence,
                                                                std::optional<std::string_view> pack_id) {
  return choose_pass_pack(pass_packs(), sentence, pack_id);
}

}  // namespace korva
