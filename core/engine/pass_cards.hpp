#pragma once
// What the person sees of passes: a pass put into one sentence in English
// or Romanian (its card), the pass list for the pass screen and the phone,
// and what a new pass is limited to, taken out of the person's sentence.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/pass_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/regex.hpp"
#include "core/policy/effects_table.hpp"

namespace korva {

// The languages of cards: 0 is English, any other value Romanian.
inline constexpr std::uint8_t kCardEnglish = 0;
inline constexpr std::uint8_t kCardRomanian = 1;

// One pass in one language. The lists hold every operation's label; the
// summary shortens each to two labels and a count.
struct PassCard {
  std::string summary;
  std::vector<std::string> does_alone;
  std::vector<std::string> asks_first;
  std::vector<std::string> never;

  friend bool operator==(const PassCard&, const PassCard&) = default;
};

// The operation's label in the language: the effects-table row for the
// exact service, else for "*" (whatever its action); for an operation the
// table does not list, the service, a blank and the op.
std::string pass_op_label(const PassOp& op, std::uint8_t language);

// The card, with the expiry shown as HH:MM at the given UTC offset.
PassCard pass_card_text(const Pass& pass, std::uint8_t language, std::int64_t utc_offset);

// {"summary", "does_alone", "asks_first", "never"}.
Json pass_card_serialize(const PassCard& card);

// The pass list: every decoded pass with its status ("revoked", "active"
// while now is below its expiry, else "expired") and both cards, every
// pack, the dial and the four dial names, whether the store is distrusted,
// and whether the engine can sign (holds the owner key).
Json pass_list_json(const PassStore& store, bool can_sign, std::int64_t now, std::int64_t utc_offset);

// What a sentence limits a pass to: the values an irreversible send may
// carry, and the amounts (minor units) it names.
struct TextValues {
  std::vector<std::string> values;  // no repeats
  std::vector<std::int64_t> amounts;

  friend bool operator==(const TextValues&, const TextValues&) = default;
};

// The mined values of a text as a pass keeps them: an e-mail address
// without the bare domain it brings along, a web address after its
// registrable domain, and amounts apart from the values.
TextValues text_values_and_amounts(std::string_view text);

// A Google Docs or Drive document link; group 1 is the document id.
const Regex& doc_id_pattern();

// The document ids linked in a sentence as typed, in order, each once.
std::vector<std::string> sentence_doc_ids(std::string_view sentence);

}  // namespace korva
