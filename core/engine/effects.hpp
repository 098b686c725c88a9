#pragma once
// Lasting effects: what an allowed action left behind that outlasts it (a
// pending payment, a placed order, a published post), each with the undo
// handle its service gave, so that the stop button can ask for it to be
// cancelled. The list lives in the engine, in effects.json and in the
// effects journal beside it: a new effect is one line appended to the
// journal, any other change rewrites effects.json whole and empties the
// journal, whose lines it then holds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/cancel_provider.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

inline constexpr std::string_view kEffectsFile = "effects.json";
inline constexpr std::string_view kEffectsJournalFile = "effects.journal";
// The most effects.json may hold; a larger file (or a link in its place) is
// not read, and nothing is written in its place.
inline constexpr std::uintmax_t kMaxEffectsBytes = 16 * 1024 * 1024;

// A journal this long is folded into effects.json by the next housekeeping
// pass rather than by a decision, so no decision pays for the rewrite.
inline constexpr std::size_t kEffectsJournalCompactLines = 1000;
inline constexpr std::uint64_t kEffectsJournalCompactBytes = 1 << 20;

enum class EffectState : std::uint8_t { Pending, Cancelled, CannotCancel, Indeterminate };
inline constexpr std::array<std::string_view, 4> kEffectStateNames = {"pending", "cancelled", "cannot_cancel",
                                                                      "indeterminate"};

std::string_view effect_state_name(EffectState state);

struct EffectRec {
  std::string id;  // "fx-" and a decimal number
  std::string agent;
  std::string service;
  bool irreversible = false;  // never sent to a provider
  std::optional<std::string> handle;
  std::int64_t receipt = 0;  // the ledger entry the effect belongs to; 0 for none
  std::int64_t ts = 0;
  EffectState state = EffectState::Pending;

  friend bool operator==(const EffectRec&, const EffectRec&) = default;
};

struct LastingEffects {
  std::vector<EffectRec> list;
  CancelProviders cancel_providers;
  // The number of the last effect id given; the next id is one more.
  std::uint64_t next_effect_number = 0;
  // A file that was there at opening but could not be read or set aside:
  // it is never written over, so what it held is not lost.
  bool file_blocked = false;
  // The journal was there at opening but could not be read or set aside:
  // neither file is written, since effects.json would then stop matching
  // the lines nobody could read, and their numbers could be given again.
  bool journal_blocked = false;
  // The journal ends in a piece of a line that could not be cut off: no
  // line may be appended after it until a full save empties the journal.
  bool journal_torn = false;
  // What the journal holds now: complete lines and their bytes.
  std::size_t journal_lines = 0;
  std::uint64_t journal_bytes = 0;
};

// ---- Reading and writing -----------------------------------------------------

ReadResult<EffectRec> read_effect_rec(const Json& v);
Json effect_rec_to_value(const EffectRec& effect);

// The whole file's text as the list; any bad record, any text after the
// array, fails it whole.
ReadResult<std::vector<EffectRec>> effects_from_text(std::string_view text);

// The file's text: two-space indentation, members in the record's order, a
// missing handle as null.
std::string effects_to_text(std::span<const EffectRec> list);

// One journal line for the record: its members as in effects.json, compact,
// every text through the JSON writer, so no value can end the line.
std::string effect_journal_line(const EffectRec& effect);

// The effects record as the engine opens it from the data folder:
// effects.json, then the journal's lines replayed on it. A missing file
// gives an empty list. A file that does not read gives an empty list
// too, and is first moved aside as "effects.json.corrupt-" and the first 8
// hex digits of its SHA-256, so a later save cannot write over what it held;
// when it cannot be moved aside, saves leave it alone. Numbering continues
// after the largest "fx-" number in the list.
//
// Journal lines are read strictly, one record each. A line whose id is in the
// list already is skipped (a crash came between a full save and emptying the
// journal). A last line without its line feed, or one that does not read, is
// a write a crash cut short: it is dropped and cut off the file. A damaged
// line before the last means the journal itself is damaged: what read before
// it is kept and the journal is moved aside as "effects.journal.corrupt-" and
// 8 hex digits, with a korvad.log line; numbering still continues after every
// id the rest of it names. A journal that held anything is then folded into
// effects.json once.
LastingEffects load_effects(const std::optional<std::filesystem::path>& data_dir);

// Writes effects.json through an atomic replace that is synced to disk, then
// empties the journal (truncated and synced), whose every line the list now
// holds. Without a data folder nothing happens. Failures are given back for the
// caller to ignore or report; the list in memory stays as it is and the
// next save writes it again.
std::expected<void, std::string> save_effects(LastingEffects& effects,
                                              const std::optional<std::filesystem::path>& data_dir);

// Appends the record as one line to the journal, in one write, and syncs it
// before returning, so a new effect is on disk before the agent hears
// allow. A failure is given back for the caller to ignore: the list stays
// right in memory and the next full save writes it. A write cut short is
// cut off again, so a later line never follows a piece of one.
std::expected<void, std::string> append_effect_journal(LastingEffects& effects, const EffectRec& effect,
                                                       const std::optional<std::filesystem::path>& data_dir);

// True when the journal has grown long enough to be folded into effects.json.
bool effects_journal_due(const LastingEffects& effects);

// Folds a non-empty journal into effects.json (a full save); nothing when
// the journal is empty. For housekeeping and a clean shutdown.
std::expected<void, std::string> compact_effects_journal(LastingEffects& effects,
                                                         const std::optional<std::filesystem::path>& data_dir);

// ---- Changes -----------------------------------------------------------------

// Appends a pending effect and gives its id; effect none adds nothing and
// gives none (the handle is dropped). None too when the numbering has run
// out, rather than give an id twice.
std::optional<std::string> add_lasting_effect(LastingEffects& effects, std::string_view agent,
                                              std::string_view service, Effect effect,
                                              std::optional<std::string> handle, std::int64_t receipt,
                                              std::int64_t ts);

}  // namespace korva
