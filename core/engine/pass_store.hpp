#pragma once
// The pass store: the passes the person gave agents, their revocations, the
// autonomy dial and the signed counters, kept in pass-store.json as signed
// documents, and the in-memory view the engine decides with.
//
// Nothing in the file is trusted by being there: the view is rebuilt from
// the documents that carry the owner's signature, and one document that
// fails its check marks the whole store tampered, after which no pass acts.
// Every change goes to the ledger before the file is rewritten, so a store
// rolled back or edited behind the ledger's back shows up when the engine
// compares the two at opening.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/model/signed_records.hpp"
#include "core/policy/effects_table.hpp"

namespace korva {

inline constexpr std::string_view kPassStoreFile = "pass-store.json";

// The ledger kind of every store change, and its events.
inline constexpr std::string_view kPassLogKind = "pass";
inline constexpr std::string_view kPassEventCreated = "pass.created";
inline constexpr std::string_view kPassEventRevoked = "pass.revoked";
inline constexpr std::string_view kPassEventDial = "dial";
inline constexpr std::string_view kPassEventUses = "pass.uses";

// ---- The dial -----------------------------------------------------------

// How far the operations in a pass's `does_alone` list really run alone,
// from only reversible reads up to irreversible sends within the pass's
// values and use budget. The order is the order of growing autonomy.
enum class Dial : std::uint8_t { Watch, Draft, DoWithUndo, AutopilotWithinBudget };
inline constexpr std::array<std::string_view, 4> kDialNames = {"watch", "draft", "do_with_undo",
                                                               "autopilot_within_budget"};

std::string_view dial_name(Dial dial);

// The dial a stored or typed text names: trimmed and lower-cased, then
// "draft", "do_with_undo", "autopilot_within_budget" or "autopilot"; any
// other text is the most careful dial, `watch`.
Dial dial_from_text(std::string_view text);

// ---- Records ------------------------------------------------------------

// A time-limited permission for one agent, from a sentence of the person's.
struct Pass {
  std::string id;  // "pass-<created>-<8 hex digits>"
  std::string agent_id;
  std::string sentence;
  std::string pack;
  std::int64_t created = 0;
  std::int64_t expires_at = 0;  // live while now is below it
  std::vector<PassOp> does_alone;
  std::vector<PassOp> asks_first;
  std::vector<PassOp> never;
  // Addresses, domains, accounts the sentence named: the only decisive
  // values an irreversible send or share may carry under autopilot.
  std::vector<std::string> values;
  std::uint32_t max_uses = 0;
  // Documents the sentence named; others are checked as "<op>.other".
  std::vector<std::string> docs;

  friend bool operator==(const Pass&, const Pass&) = default;
};

// A new pass id: "pass-", the creation time in Unix seconds, "-" and a
// random 32-bit number as 8 lower-case hex digits.
std::string new_pass_id(std::int64_t created);

struct Revocation {
  std::string pass_id;
  std::int64_t ts = 0;

  friend bool operator==(const Revocation&, const Revocation&) = default;
};

// pass-store.json as written: every member a signed document.
struct StoreFile {
  std::vector<SignedDoc> passes;
  std::vector<SignedDoc> revocations;
  std::optional<SignedDoc> dial;
  std::optional<SignedDoc> meta;

  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

// Readers take the object form (unknown members skipped, a repeated one
// refused) or the array of the fields in declared order.
ReadResult<Pass> read_pass(const Json& v);
ReadResult<Revocation> read_revocation(const Json& v);
ReadResult<DialSetting> read_dial_setting(const Json& v);
ReadResult<Meta> read_meta(const Json& v);
ReadResult<StoreFile> read_store_file(const Json& v);
ReadResult<StoreFile> store_file_from_json_text(std::string_view text);

// The canonical texts that get signed.
Json pass_to_value(const Pass& pass);
std::string pass_record_json(const Pass& pass);
std::string revocation_record_json(const Revocation& revocation);

// The file's text: two-space indentation, members in declared order, an
// absent dial or meta written as null.
std::string store_file_json(const StoreFile& file);

// ---- Errors -------------------------------------------------------------

// What the pass routes and the store's saving report.
class PassAdminError {
 public:
  enum class Kind : std::uint8_t { NotAllowed, NoPack, ExpiryInvalid, Unknown, Io };

  static PassAdminError not_allowed() { return PassAdminError(Kind::NotAllowed, {}); }
  static PassAdminError no_pack() { return PassAdminError(Kind::NoPack, {}); }
  static PassAdminError expiry_invalid() { return PassAdminError(Kind::ExpiryInvalid, {}); }
  static PassAdminError unknown() { return PassAdminError(Kind::Unknown, {}); }
  static PassAdminError io(std::string message) { return PassAdminError(Kind::Io, std::move(message)); }

  Kind kind() const { return kind_; }
  // The numeric code: 0 not_allowed ... 4 io.
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  // The operating system's text for `Io`; empty otherwise.
  const std::string& message() const { return message_; }

  friend bool operator==(const PassAdminError&, const PassAdminError&) = default;

 private:
  PassAdminError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// "not_allowed", "no_pack", "expiry_invalid", "unknown", "io".
std::string_view pass_admin_error_code(const PassAdminError& error);

// ---- The store ----------------------------------------------------------

struct PassStore {
  // The owner key's public half in lower-case hex; empty without a usable
  // owner key, and then no document counts.
  std::string owner_pub;
  StoreFile file;
  // The passes whose documents checked out, in file order.
  std::vector<Pass> passes;
  // Where pass-store.json lives; none keeps every change in memory.
  std::optional<std::filesystem::path> data_folder;
  std::set<std::string, std::less<>> revoked;
  std::uint64_t seq = 0;
  std::map<std::string, std::uint32_t> uses;  // agent id -> irreversible actions taken alone
  // Never cleared while the engine lives: a store once found altered or
  // behind the ledger stays distrusted until it is opened again.
  bool tampered = false;
  bool out_of_step = false;
  Dial dial = Dial::Draft;
};

// True when the document's `pubkey` is exactly `owner_pub` (never for an
// empty `owner_pub`) and its signature checks out.
bool signed_by_owner(const SignedDoc& doc, std::string_view owner_pub);

// Rebuilds passes, revoked, seq, uses and dial from the file. A document
// that fails its check is skipped and sets `tampered`; `tampered` is never
// cleared here.
void pass_store_decode(PassStore& store);

// The store as the engine opens it: empty with the dial `draft`, then
// pass-store.json read from the data folder (a missing file is an empty
// store; one that cannot be read or is not a store file leaves it empty and
// tampered), then decoded. Without a data folder nothing is read.
PassStore load_pass_store(const std::optional<std::filesystem::path>& data_folder, std::string owner_pub);

// Writes the file to pass-store.json. It goes through a temporary sibling
// and a rename: a file cut short by a crash would read as tampered and stop
// every pass. Without a data folder nothing is written and this succeeds.
std::expected<void, PassAdminError> save_pass_store(const PassStore& store);

// Compares a freshly loaded store with the ledger's "pass" entries (the
// engine passes every entry; others are skipped, as are bodies that do not
// read). A tampered store is left alone. The store is out of step when the
// ledger's highest `store_seq` is below the store's seq (or the ledger has
// none and seq is above 0), or when a pass has no "pass.created" entry while
// the ledger records any store change. Otherwise the ledger fills in what a
// rolled-back file lost: revocations, the last dial when the file is behind,
// and higher use counts. Nothing is written back to the file.
void pass_store_reconcile(PassStore& store, std::span<const LogEntry> ledger_entries);
// The same over the ledger itself, reading only its "pass" entries one at a
// time; a ledger that cannot be read counts as one without entries.
void pass_store_reconcile(PassStore& store, SqliteDb& ledger);

// ---- Changes ------------------------------------------------------------
// Every change runs: (1) the ledger entry, (2) the change of the file,
// (3) new signed counters, (4) decode, (5) save.

// Step 1: appends a "pass" entry {event, pass_id, store_seq: seq + 1, and
// the members of `extra`} at `ts`. A failed append leaves a line in
// korvad.log and gives "log_failed"; the change goes ahead regardless.
std::expected<void, std::string> log_pass_event(SqliteDb& ledger, const PassStore& store, std::string_view event,
                                                std::string_view pass_id, const Json& extra, std::int64_t ts);

// Steps 3 to 5: meta becomes {seq + 1, uses} signed with the key, then the
// view is rebuilt and the file saved.
std::expected<void, PassAdminError> pass_store_finish_change(PassStore& store, const OwnerKey& key);

// How a change went: whether the ledger took its entry, and the save.
struct PassChangeOutcome {
  bool logged = false;
  std::expected<void, PassAdminError> saved;
};

// Adds a signed pass (the create route checks and builds it first): logs
// "pass.created" at the pass's `created` time with the members of `extra`,
// appends the document and finishes the change. When the file has no dial
// yet, a signed `draft` setting stamped with `created` is stored before
// decoding, without a ledger entry, so the first pass does not drop the dial
// to `watch`. When the ledger does not take the entry nothing is stored:
// `logged` is false and `saved` holds no error.
PassChangeOutcome add_pass(PassStore& store, SqliteDb& ledger, const OwnerKey& key, const Pass& pass,
                           const Json& extra = Json::object());

// Sets the dial: logs "dial" with the dial's wire name, stores the signed
// setting stamped `now` and finishes the change. When the ledger does not
// take the entry nothing changes (`logged` false, `saved` without error).
PassChangeOutcome set_pass_dial(PassStore& store, SqliteDb& ledger, const OwnerKey& key, Dial dial, std::int64_t now);

// Counts one irreversible action a pass let the agent take alone: logs
// "pass.uses" with the agent and its new count, raises the count and
// finishes the change.
PassChangeOutcome count_pass_use(PassStore& store, SqliteDb& ledger, const OwnerKey& key, std::string_view agent_id,
                                 std::int64_t now);

// Revokes a pass. Errors, in the order they are looked for: "no_owner_key"
// (no key given), "unknown" (no decoded pass has the id); after the change,
// "io" when saving failed, else "revoked_but_not_logged" when the ledger
// did not take the entry. Revoking twice appends a second revocation.
std::expected<void, std::string> revoke_pass(PassStore& store, SqliteDb& ledger, const OwnerKey* key,
                                             std::string_view pass_id, std::int64_t now);

}  // namespace korva
