/*
 * Renders passes as cards and JSON for the screen, and reads from a sentence which values and
 * documents it names. A card is built from a pass's three operation lists, each turned into labels
 * in one language, plus a one-sentence summary; the list reply builds cards afresh for each stored
 * pass. Nothing here changes the store: status is worked out from the revoked set and the clock
 * passed in. The sentence readers keep the order of first appearance and drop repeated values and
 * ids.
 */
#include "core/engine/pass_cards.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <set>
#include <span>
#include <utility>

#include "core/action/domain.hpp"
#include "core/action/url_host.hpp"
#include "core/action/values.hpp"
#include "core/engine/pass_packs.hpp"

namespace korva {
namespace {

constexpr std::int64_t kDaySecs = 86'400;

// The pieces are joined as until, time, alone, list, asks, list, never, list and a full stop. They
// carry their own spaces and punctuation, so a changed piece must keep them.
struct CardWords {
  std::string_view nothing;
  std::string_view until;  // before the time
  std::string_view alone;  // between the time and the first list
  std::string_view asks;
  std::string_view never;
};

// The values are given by position, so they must follow the order of the struct's fields.
constexpr CardWords kEnglish = {
    "nothing", "Until ", ", the agent can do these by itself: ", ". It asks you first before: ", ". It can never: "};
constexpr CardWords kRomanian = {"nimic", "Până la ", ", agentul poate face singur: ",
                                 ". Te întreabă mai întâi înainte de: ", ". Nu poate niciodată: "};

// The table is gone through twice so that a row for the exact service wins over a "*" row wherever
// the two stand. The result points into the table, and is null when neither fits.
const EffectRow* label_row(std::string_view service, std::string_view op) {
  const std::span<const EffectRow> rows = effects_table();
  for (const EffectRow& row : rows) {
    if (row.service == service && row.op == op) return &row;
  }
  for (const EffectRow& row : rows) {
    if (row.service == "*" && row.op == op) return &row;
  }
  return nullptr;
}

std::vector<std::string> labels_of(const std::vector<PassOp>& ops, std::uint8_t language) {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const PassOp& op : ops) out.push_back(pass_op_label(op, language));
  return out;
}

// The first two labels, then how many more there are.
std::string shortened(const std::vector<std::string>& labels, std::string_view nothing) {
  if (labels.empty()) return std::string(nothing);
  std::string out = labels[0];
  if (labels.size() > 1) {
    out += ", ";
    out += labels[1];
  }
  // Five labels come out as the first two followed by " (+3)"; with exactly two, nothing is added.
  if (labels.size() > 2) {
    out += " (+";
    out += std::to_string(labels.size() - 2);
    out += ")";
  }
  return out;
}

// Pads 7 to "07". It expects a number from 0 to 99, which clock_text guarantees by bringing the
// time into one day first.
std::string two_digits(std::int64_t n) {
  std::string out = std::to_string(n);
  if (out.size() < 2) out.insert(0, "0");
  return out;
}

// HH:MM of a Unix time at a UTC offset. Each term is reduced first, so no
// stored time or offset can overflow the sum.
std::string clock_text(std::int64_t unix_time, std::int64_t utc_offset) {
  // For 1'700'000'000 at an offset of 7'200 the terms are 80'000 and 7'200; their sum of 87'200
  // wraps to 800, which reads 00:13.
  std::int64_t t = (unix_time % kDaySecs + utc_offset % kDaySecs) % kDaySecs;
  // The remainder keeps the sign in C++, so a western offset can go below zero: 3'600 with -7'200
  // gives -3'600, which becomes 82'800, or 23:00.
  if (t < 0) t += kDaySecs;
  return two_digits(t / 3600) + ":" + two_digits((t / 60) % 60);
}

Json strings_value(const std::vector<std::string>& texts) { return Json(Json::Array(texts.begin(), texts.end())); }

std::string_view pass_status(const PassStore& store, const Pass& pass, std::int64_t now) {
  // Revocation is looked at first, so a revoked pass still reads "revoked" after its time has run
  // out. At the exact second of expiry a pass is already "expired".
  if (store.revoked.contains(pass.id)) return "revoked";
  return now < pass.expires_at ? "active" : "expired";
}

// The linear search keeps the values in the order they were found, which a set would lose.
void add_value(std::vector<std::string>& values, std::string text) {
  if (std::find(values.begin(), values.end(), text) == values.end()) values.push_back(std::move(text));
}

}  // namespace

// An operation without a row is shown by its raw service and name, so it still appears on the
// card. A language other than English gets the Romanian label.
std::string pass_op_label(const PassOp& op, std::uint8_t language) {
  if (const EffectRow* row = label_row(op.service, op.op)) return language == kCardEnglish ? row->en : row->ro;
  return op.service + " " + op.op;
}

PassCard pass_card_text(const Pass& pass, std::uint8_t language, std::int64_t utc_offset) {
  const CardWords& words = language == kCardEnglish ? kEnglish : kRomanian;
  PassCard card;
  // The card keeps the full lists; only the summary shortens them, so the "(+3)" can be looked up
  // in the card itself.
  card.does_alone = labels_of(pass.does_alone, language);
  card.asks_first = labels_of(pass.asks_first, language);
  card.never = labels_of(pass.never, language);
  card.summary = std::string(words.until) + clock_text(pass.expires_at, utc_offset) + std::string(words.alone) +
                 shortened(card.does_alone, words.nothing) + std::string(words.asks) +
                 shortened(card.asks_first, words.nothing) + std::string(words.never) +
                 shortened(card.never, words.nothing) + ".";
  return card;
}

Json pass_card_serialize(const PassCard& card) {
  return Json(Json::Object{
      {"summary", Json(card.summary)},
      {"does_alone", strings_value(card.does_alone)},
      {"asks_first", strings_value(card.asks_first)},
      {"never", strings_value(card.never)},
  });
}

Json pass_list_json(const PassStore& store, bool can_sign, std::int64_t now, std::int64_t utc_offset) {
  Json::Array passes;
  passes.reserve(store.passes.size());
  for (const Pass& pass : store.passes) {
    // Both languages are sent each time, so the client can switch without asking again. The times
    // in them depend on the offset of this call.
    Json cards(Json::Object{
        {"en", pass_card_serialize(pass_card_text(pass, kCardEnglish, utc_offset))},
        {"ro", pass_card_serialize(pass_card_text(pass, kCardRomanian, utc_offset))},
    });
    passes.emplace_back(Json::Object{
        {"id", Json(pass.id)},
        {"agent_id", Json(pass.agent_id)},
        {"sentence", Json(pass.sentence)},
        {"pack", Json(pass.pack)},
        {"expires_at", Json(pass.expires_at)},
        {"status", Json(pass_status(store, pass, now))},
        {"card", std::move(cards)},
    });
  }

  Json::Array packs;
  for (const PassPack& pack : pass_packs()) {
    packs.emplace_back(Json::Object{
        {"id", Json(pack.id)},
        {"en", Json(pack.title.en)},
        {"ro", Json(pack.title.ro)},
        {"desc_en", Json(pack.desc.en)},
        {"desc_ro", Json(pack.desc.ro)},
    });
  }

  Json::Array dials;
  for (std::string_view name : kDialNames) dials.emplace_back(name);

  return Json(Json::Object{
      {"passes", Json(std::move(passes))},
      {"packs", Json(std::move(packs))},
      {"dial", Json(dial_name(store.dial))},
      {"dials", Json(std::move(dials))},
      // A store behind the ledger is as untrustworthy as an altered one: no
      // pass acts in either case, and the screen must say so.
      {"tampered", Json(store.tampered || store.out_of_step)},
      {"can_sign", Json(can_sign)},
  });
}

TextValues text_values_and_amounts(std::string_view text) {
  const std::vector<FoundValue> found = extract_values(text);

  std::set<std::string, std::less<>> email_domains;
  // The address domains are gathered before any value is judged, because a bare domain may stand
  // earlier in the text than the address it belongs to. The span is what gets used up; the found
  // values stay as they are for the loop below.
  std::span<const FoundValue> rest(found);
  while (auto domain = next_email_domain(rest)) email_domains.emplace(*domain);

  TextValues out;
  for (const FoundValue& value : found) {
    switch (value.kind) {
      case ValueKind::Domain:
        // The domain an address brings with it says less than the address.
        if (keep_unless_known_domain(email_domains, value)) add_value(out.values, value.value);
        break;
      case ValueKind::Amount: {
        // The number is the part before the first space, so "1250 EUR" gives "1250". Without a
        // space, find returns npos and the whole text is taken.
        const std::string_view minor = std::string_view(value.value).substr(0, value.value.find(' '));
        std::int64_t amount = 0;
        const auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), amount);
        // The digits must be used up to the last one: "12.50" stops at the point and is left out,
        // as is a number too large for 64 bits. Equal amounts are kept as often as they occur.
        if (ec == std::errc() && end == minor.data() + minor.size() && !minor.empty()) out.amounts.push_back(amount);
        break;
      }
      case ValueKind::Url:
        // A link adds two values, its registrable domain and then itself: one on docs.google.com
        // also yields "google.com". When no host or domain can be read, the link is still added
        // alone.
        if (auto host = url_host(value.value)) {
          if (auto domain = registrable_domain(*host)) add_value(out.values, std::move(*domain));
        }
        add_value(out.values, value.value);
        break;
      default: add_value(out.values, value.value); break;
    }
  }
  return out;
}

// The pattern is compiled once, on first use. It allows an account part such as "/u/0" before
// "/d/" and wants at least ten id characters. Letter case is ignored in matching, but the captured
// id keeps its own.
const Regex& doc_id_pattern() {
  static const Regex pattern(R"((?i)(?:docs|drive)\.google\.com/[a-z]+(?:/u/\d)?/d/([A-Za-z0-9_-]{10,}))");
  return pattern;
}

std::vector<std::string> sentence_doc_ids(std::string_view sentence) {
  std::vector<std::string> ids;
  auto matches = doc_id_pattern().find_all(sentence);
  // A search that runs out of its work bound names no document: the pass
  // then covers none by name, and every document is checked as another's.
  if (!matches) return ids;
  for (const RegexMatch& m : *matches) {
    // Group 1 is the id without the rest of the link, and a match that lacks it names no document.
    if (!m.has(1)) continue;
    std::string id(m.group(sentence, 1));
    // The same document linked twice is listed once, at its first place.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace korva
