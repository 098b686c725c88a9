#pragma once
// Pass packs: ready-made pass shapes compiled into the program
// (config/pass-packs.json). Each names what an agent may do alone, must ask
// about first, or may never do, and the words that pick it out of the
// sentence the person types when giving a pass.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/pass_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/policy/effects_table.hpp"

namespace korva {

struct PackTitle {
  std::string en;
  std::string ro;

  friend bool operator==(const PackTitle&, const PackTitle&) = default;
};

struct PassPack {
  std::string id;
  PackTitle title;
  PackTitle desc;  // both texts empty when the file gives none
  // Lower case and without diacritics; a word ending in '*' is a prefix.
  std::vector<std::string> words;
  std::vector<PassOp> does_alone;
  std::vector<PassOp> asks_first;
  std::vector<PassOp> never;

  friend bool operator==(const PassPack&, const PassPack&) = default;
};

// The order of the packs decides ties.
struct PackFile {
  std::vector<PassPack> packs;

  friend bool operator==(const PackFile&, const PackFile&) = default;
};

// Readers take the object form (unknown members skipped, a repeated one
// refused) or the array of the fields in declared order.
ReadResult<PackTitle> read_pack_title(const Json& v);
ReadResult<PassPack> read_pass_pack(const Json& v);
ReadResult<PackFile> read_pack_file(const Json& v);
// A whole pack document; only "packs" is read.
ReadResult<PackFile> pack_file_from_json_text(std::string_view text);

// The embedded packs, parsed on the first call from any thread and shared
// read-only afterwards. A file that does not read is fatal.
std::span<const PassPack> pass_packs();

// Iterator step over a text: the next maximal run of letters and digits
// (any character Unicode counts as alphabetic or numeric), moving `cursor`
// past it; none at the end. Bytes that are not UTF-8 separate words.
std::optional<std::string> next_sentence_word(std::string_view text, std::size_t& cursor);

// The sentence as pack words are written: lower-cased, with the Romanian
// letters â î ă ş ș ţ ț turned into a i a s s t t.
std::string fold_sentence(std::string_view sentence);

// The words of a sentence after folding.
std::vector<std::string> sentence_words(std::string_view sentence);

// How many of the words the pack recognises (each word counted once).
std::uint32_t pack_word_hits(std::span<const std::string> words, const PassPack& pack);

// The pack for a new pass. A named pack is looked up by its id (an unknown
// id is `unknown`); otherwise every pack is scored against the sentence, a
// later pack winning a tie, and a best score of 0 is `no_pack`.
std::expected<const PassPack*, PassAdminError> choose_pass_pack(std::span<const PassPack> packs,
                                                                std::string_view sentence,
                                                                std::optional<std::string_view> pack_id);
std::expected<const PassPack*, PassAdminError> choose_pass_pack(std::string_view sentence,
                                                                std::optional<std::string_view> pack_id);

}  // namespace korva
