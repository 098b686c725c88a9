/*
 * Keeps passes, revocations, the dial and use counts as owner-signed documents in one JSON file,
 * and works from a view decoded out of them. Opening a store loads the file, checks and decodes
 * each document, and then compares the view with the ledger, which can mark the store out of step
 * or raise what the file understates. A change goes the other way: ledger entry first, then the
 * signed document, the counters, a fresh decode and the file write. The view is therefore derived
 * data, and a change that must last has to reach the signed documents or the counters they are
 * signed from.
 */
#include "core/engine/pass_store.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/foundation/lower_case.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

// The setting a new store starts with and the first pass keeps.
constexpr std::string_view kFirstDial = "draft";

ReadResult<std::vector<PassOp>> read_pass_ops(const Json& v) { return read_list<PassOp>(v, read_pass_op); }

ReadResult<std::vector<std::string>> read_strings(const Json& v) { return read_list<std::string>(v, read_string); }

ReadResult<std::vector<SignedDoc>> read_signed_docs(const Json& v) {
  return read_list<SignedDoc>(v, signed_doc_from_json);
}

// An agent that appears twice in the pairs keeps the later count, since the assignment overwrites.
ReadResult<std::map<std::string, std::uint32_t>> read_uses(const Json& v) {
  auto pairs = read_map<std::uint32_t>(v, read_u32);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::map<std::string, std::uint32_t> out;
  for (auto& [agent, count] : *pairs) out[std::move(agent)] = count;
  return out;
}

Json pass_ops_to_value(const std::vector<PassOp>& ops) {
  Json::Array out;
  out.reserve(ops.size());
  for (const PassOp& op : ops) out.push_back(pass_op_to_value(op));
  return Json(std::move(out));
}

Json strings_to_value(const std::vector<std::string>& texts) { return Json(Json::Array(texts.begin(), texts.end())); }

Json signed_docs_to_value(const std::vector<SignedDoc>& docs) {
  Json::Array out;
  out.reserve(docs.size());
  for (const SignedDoc& doc : docs) out.push_back(signed_doc_to_json(doc));
  return Json(std::move(out));
}

// The record inside a document, when the document is the owner's and its
// payload reads as the record.
template <class T, class F>
std::optional<T> open_owner_doc(const SignedDoc& doc, std::string_view owner_pub, F&& read) {
  // The signature is checked before the payload is parsed, so the reader only sees text the owner
  // signed. Both failures give the same empty result, and the caller decides what a lost document
  // means.
  if (!signed_by_owner(doc, owner_pub)) return std::nullopt;
  auto record = read_from_text<T>(doc.payload, std::forward<F>(read));
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Steps 3 and 4 of a change: new counters, then the view rebuilt.
void sign_meta_and_decode(PassStore& store, const OwnerKey& key) {
  // The counters are signed out of the view, so this has to come before the decode, which empties
  // them and reads them back from the new document. The other way round, a use just counted in
  // store.uses would be lost.
  store.file.meta = sign_pass_uses(key, store.seq, store.uses);
  pass_store_decode(store);
}

// Logging and saving can fail independently, so both results are handed on. Of the logging error
// only the fact that it happened is kept.
PassChangeOutcome outcome_of(const std::expected<void, std::string>& logged,
                             std::expected<void, PassAdminError> saved) {
  PassChangeOutcome out{logged.has_value(), std::move(saved)};
  return out;
}

}  // namespace

// ---- The dial -----------------------------------------------------------------

std::string_view dial_name(Dial dial) { return kDialNames[static_cast<std::size_t>(dial)]; }

// Case and surrounding white space do not matter: "Autopilot " gives AutopilotWithinBudget, as
// does the long name. Text that matches no name, including empty text, falls to Watch, so a
// misspelt setting cannot widen what agents may do.
Dial dial_from_text(std::string_view text) {
  const std::string folded = lower_case(trim_white_space(text));
  if (folded == "draft") return Dial::Draft;
  if (folded == "do_with_undo") return Dial::DoWithUndo;
  if (folded == "autopilot_within_budget" || folded == "autopilot") return Dial::AutopilotWithinBudget;
  return Dial::Watch;
}

// ---- Records ------------------------------------------------------------------

std::string new_pass_id(std::int64_t created) {
  // Four random bytes become eight hex digits, so a pass created at 1700000000 is named
  // "pass-1700000000-" plus those digits. They keep apart passes that share a creation time.
  return "pass-" + std::to_string(created) + "-" + hex_lower(random_bytes(4));
}

// `docs` is the one field a record may lack; leaving out another makes the whole record
// unreadable, and pass_store_decode then treats its document as tampered.
ReadResult<Pass> read_pass(const Json& v) {
  Pass p;
  if (auto err = read_record(
          v, "struct Pass",
          {required("id", p.id, read_string), required("agent_id", p.agent_id, read_string),
           required("sentence", p.sentence, read_string), required("pack", p.pack, read_string),
           required("created", p.created, read_i64), required("expires_at", p.expires_at, read_i64),
           required("does_alone", p.does_alone, read_pass_ops), required("asks_first", p.asks_first, read_pass_ops),
           required("never", p.never, read_pass_ops), required("values", p.values, read_strings),
           required("max_uses", p.max_uses, read_u32), defaulted("docs", p.docs, read_strings)})) {
    return std::unexpected(std::move(*err));
  }
  return p;
}

ReadResult<Revocation> read_revocation(const Json& v) {
  Revocation r;
  if (auto err = read_record(v, "struct Revocation",
                             {required("pass_id", r.pass_id, read_string), required("ts", r.ts, read_i64)})) {
    return std::unexpected(std::move(*err));
  }
  return r;
}

// The dial stays text here, so a record with an unknown word still reads. dial_from_text later
// turns that word into Watch, without the store being marked tampered.
ReadResult<DialSetting> read_dial_setting(const Json& v) {
  DialSetting d;
  if (auto err = read_record(v, "struct DialSetting",
                             {required("dial", d.dial, read_string), required("ts", d.ts, read_i64)})) {
    return std::unexpected(std::move(*err));
  }
  return d;
}

ReadResult<Meta> read_meta(const Json& v) {
  Meta m;
  if (auto err =
          read_record(v, "struct Meta", {required("seq", m.seq, read_u64), required("uses", m.uses, read_uses)})) {
    return std::unexpected(std::move(*err));
  }
  return m;
}

// The two lists must be present even when empty, while the dial and meta documents may be missing,
// as they are in a store that has had no change yet.
ReadResult<StoreFile> read_store_file(const Json& v) {
  StoreFile f;
  if (auto err = read_record(
          v, "struct StoreFile",
          {required("passes", f.passes, read_signed_docs), required("revocations", f.revocations, read_signed_docs),
           optional("dial", f.dial, signed_doc_from_json), optional("meta", f.meta, signed_doc_from_json)})) {
    return std::unexpected(std::move(*err));
  }
  return f;
}

ReadResult<StoreFile> store_file_from_json_text(std::string_view text) {
  return read_from_text<StoreFile>(text, read_store_file);
}

// The keys must stay the same as those read_pass asks for, or a pass signed here could not be read
// back.
Json pass_to_value(const Pass& pass) {
  return Json(Json::Object{
      {"id", Json(pass.id)},
      {"agent_id", Json(pass.agent_id)},
      {"sentence", Json(pass.sentence)},
      {"pack", Json(pass.pack)},
      {"created", Json(pass.created)},
      {"expires_at", Json(pass.expires_at)},
      {"does_alone", pass_ops_to_value(pass.does_alone)},
      {"asks_first", pass_ops_to_value(pass.asks_first)},
      {"never", pass_ops_to_value(pass.never)},
      {"values", strings_to_value(pass.values)},
      {"max_uses", Json(pass.max_uses)},
      {"docs", strings_to_value(pass.docs)},
  });
}

// This text becomes the signed payload, hence the canonical form: equal passes give equal text.
std::string pass_record_json(const Pass& pass) { return canonical_json(pass_to_value(pass)); }

std::string revocation_record_json(const Revocation& revocation) {
  return canonical_json(Json(Json::Object{
      {"pass_id", Json(revocation.pass_id)},
      {"ts", Json(revocation.ts)},
  }));
}

// The layout is free to be readable because signatures belong to the single documents and not to
// the file's text.
std::string store_file_json(const StoreFile& file) {
  const Json value(Json::Object{
      {"passes", signed_docs_to_value(file.passes)},
      {"revocations", signed_docs_to_value(file.revocations)},
      {"dial", file.dial ? signed_doc_to_json(*file.dial) : Json(nullptr)},
      {"meta", file.meta ? signed_doc_to_json(*file.meta) : Json(nullptr)},
  });
  return json_pretty(value);
}

// ---- Errors -------------------------------------------------------------------

std::string_view pass_admin_error_code(const PassAdminError& error) {
  // The switch has no default, so a compiler can warn when a new Kind lacks a code. The return
  // after it covers a value outside the enumerators.
  switch (error.kind()) {
    case PassAdminError::Kind::NotAllowed: return "not_allowed";
    case PassAdminError::Kind::NoPack: return "no_pack";
    case PassAdminError::Kind::ExpiryInvalid: return "expiry_invalid";
    case PassAdminError::Kind::Unknown: return "unknown";
    case PassAdminError::Kind::Io: return "io";
  }
  return "io";
}

// ---- The store ----------------------------------------------------------------

bool signed_by_owner(const SignedDoc& doc, std::string_view owner_pub) {
  // check_signed_doc is given only the document, so it cannot tell whose key signed it; the
  // comparison with the owner's key does that. A store without an owner key accepts no document.
  if (owner_pub.empty() || doc.pubkey != owner_pub) return false;
  return check_signed_doc(doc).has_value();
}

// Rebuilds the view from store.file alone and leaves the file as it is, so it can be run again
// after each change. A document that does not open is left out of the view while the others still
// load. `tampered` is set here but not cleared, so a store once marked stays marked through later
// decodes.
void pass_store_decode(PassStore& store) {
  store.passes.clear();
  store.revoked.clear();
  store.seq = 0;
  store.uses.clear();
  store.dial = Dial::Draft;

  const StoreFile& file = store.file;
  // A missing meta document is not taken as tampering, since a new store has none. The sequence
  // number then stays 0 and the uses empty, and reconciling can raise the uses from the ledger.
  if (file.meta) {
    if (auto meta = open_owner_doc<Meta>(*file.meta, store.owner_pub, read_meta)) {
      store.seq = meta->seq;
      store.uses = std::move(meta->uses);
    } else {
      store.tampered = true;
    }
  }
  for (const SignedDoc& doc : file.passes) {
    if (auto pass = open_owner_doc<Pass>(doc, store.owner_pub, read_pass)) {
      store.passes.push_back(std::move(*pass));
    } else {
      store.tampered = true;
    }
  }
  for (const SignedDoc& doc : file.revocations) {
    if (auto revocation = open_owner_doc<Revocation>(doc, store.owner_pub, read_revocation)) {
      // The id is kept without looking for its pass, so a revocation holds even when the document
      // of that pass did not open.
      store.revoked.insert(std::move(revocation->pass_id));
    } else {
      store.tampered = true;
    }
  }
  if (!file.dial) {
    // A store that has held passes but lost its dial document falls back to
    // the most careful dial rather than the one a new store starts with.
    if (!file.passes.empty() || !file.revocations.empty()) store.dial = Dial::Watch;
  } else if (auto setting = open_owner_doc<DialSetting>(*file.dial, store.owner_pub, read_dial_setting)) {
    store.dial = dial_from_text(setting->dial);
  } else {
    store.tampered = true;
    // The owner's choice can no longer be known, so the most careful dial is taken instead of the
    // starting one.
    store.dial = Dial::Watch;
  }
}

// Without a data folder the store lives in memory only and starts empty. The result is not yet
// compared with the ledger; that is left to pass_store_reconcile.
PassStore load_pass_store(const std::optional<std::filesystem::path>& data_folder, std::string owner_pub) {
  PassStore store;
  store.owner_pub = std::move(owner_pub);
  store.data_folder = data_folder;
  if (data_folder) {
    auto text = read_private_file(*data_folder / kPassStoreFile);
    if (text) {
      if (auto file = store_file_from_json_text(*text)) {
        store.file = std::move(*file);
      } else {
        store.tampered = true;
      }
    } else if (text.error().code() != std::errc::no_such_file_or_directory) {
      // Only a file that does not exist means a new store. Another failure, such as denied access,
      // must not pass for one, because passes and revocations may exist that could not be read.
      store.tampered = true;
    }
  }
  pass_store_decode(store);
  return store;
}

// A store without a data folder reports success with nothing written. The caller has already
// changed the view by now, and a failed write does not roll that back.
std::expected<void, PassAdminError> save_pass_store(const PassStore& store) {
  if (!store.data_folder) return {};
  auto written = write_file_atomic(*store.data_folder / kPassStoreFile, store_file_json(store.file));
  if (!written) return std::unexpected(PassAdminError::io(written.error().text()));
  return {};
}

namespace {

// What the ledger's "pass" entries say, gathered as they go by.
struct PassLedgerFacts {
  // Empty means that no entry carried a sequence number, which reconcile_with treats differently
  // from a number of 0.
  std::optional<std::uint64_t> highest_seq;
  std::set<std::string, std::less<>> created;
  std::vector<std::string> revoked;
  // The last dial entry added wins, so entries have to be added in the order they were logged.
  std::optional<std::string> last_dial;
  std::map<std::string, std::uint32_t> highest_uses;

  // Entries of another kind or without a JSON object as body are skipped. A bad `store_seq` is
  // ignored by itself, and the entry's event still counts.
  void add(const LogEntry& entry) {
    if (entry.kind != kPassLogKind) return;
    auto body = parse_json(entry.body);
    if (!body || !body->is_object()) return;
    if (const Json* seq = body->find("store_seq"); seq && seq->type() == Json::Type::Uint) {
      highest_seq = std::max(highest_seq.value_or(0), seq->as_uint());
    }
    const std::string_view event = json_str_ref(*body, "event");
    const std::string_view pass_id = json_str_ref(*body, "pass_id");
    if (event == kPassEventCreated) {
      created.emplace(pass_id);
    } else if (event == kPassEventRevoked) {
      revoked.emplace_back(pass_id);
    } else if (event == kPassEventDial) {
      if (const Json* dial = body->find("dial"); dial && dial->is_string()) last_dial = dial->as_string();
    } else if (event == kPassEventUses) {
      const Json* agent = body->find("agent");
      const Json* n = body->find("n");
      if (agent && agent->is_string() && n && n->type() == Json::Type::Uint &&
          n->as_uint() <= std::numeric_limits<std::uint32_t>::max()) {
        // The range check above comes before the cast: 4294967296 would otherwise turn into 0. A
        // new slot starts at 0, so the first count always replaces it.
        auto& slot = highest_uses[agent->as_string()];
        slot = std::max(slot, static_cast<std::uint32_t>(n->as_uint()));
      }
    }
  }
};

// With 7 as the ledger's highest number, a file at 8 is out of step, one at 7 is level, and one at
// 5 is an older copy that takes over the ledger's facts. If the ledger has no number, a file
// number above 0 is out of step.
void reconcile_with(PassStore& store, PassLedgerFacts& facts) {
  // The ledger is written before the file, so a file ahead of the ledger,
  // or holding a pass the ledger never saw created, was made elsewhere.
  const bool behind = facts.highest_seq ? *facts.highest_seq < store.seq : store.seq > 0;
  bool unknown_pass = false;
  if (facts.highest_seq || !facts.created.empty()) {
    unknown_pass = std::any_of(store.passes.begin(), store.passes.end(),
                               [&](const Pass& p) { return !facts.created.contains(p.id); });
  }
  if (behind || unknown_pass) {
    // Returning here leaves the view just as the file gave it, with nothing merged from a ledger
    // that does not belong to it.
    store.out_of_step = true;
    return;
  }

  // A file behind the ledger (an older copy put back) must not undo what the
  // person withdrew or how far the agents already used their passes.
  for (std::string& id : facts.revoked) store.revoked.insert(std::move(id));
  // Only an older file takes the dial from the ledger. At equal numbers the signed dial in the
  // file is already the current one.
  if (facts.highest_seq && store.seq < *facts.highest_seq && facts.last_dial) {
    store.dial = dial_from_text(*facts.last_dial);
  }
  for (const auto& [agent, n] : facts.highest_uses) {
    // The larger count wins: 3 in the file and 5 in the ledger give 5, while 6 and 5 give 6. An
    // agent known only to the ledger starts from 0 and gets the ledger's count.
    auto& count = store.uses[agent];
    count = std::max(count, n);
  }
}

}  // namespace

// The entries must run from oldest to newest, because the last dial entry is taken as the current
// one.
void pass_store_reconcile(PassStore& store, std::span<const LogEntry> ledger_entries) {
  if (store.tampered) return;
  PassLedgerFacts facts;
  for (const LogEntry& entry : ledger_entries) facts.add(entry);
  reconcile_with(store, facts);
}

void pass_store_reconcile(PassStore& store, SqliteDb& ledger) {
  if (store.tampered) return;
  PassLedgerFacts facts;
  // A ledger that cannot be read gives no entries: a store that claims
  // changes then has nothing backing them and is marked out of step.
  if (!for_each_log_entry_of_kind(ledger, kPassLogKind, [&](const LogEntry& e) { facts.add(e); })) {
    // Some entries may have been added before the reading failed. Dropping them keeps half a
    // ledger from being judged as if it were the whole.
    facts = PassLedgerFacts{};
  }
  reconcile_with(store, facts);
}

// ---- Changes ------------------------------------------------------------------

std::expected<void, std::string> log_pass_event(SqliteDb& ledger, const PassStore& store, std::string_view event,
                                                std::string_view pass_id, const Json& extra, std::int64_t ts) {
  Json body = Json::object();
  body.set("event", Json(event));
  body.set("pass_id", Json(pass_id));
  // The entry carries the number after the view's current one, 5 when store.seq is 4, so it must
  // be logged before the change touches the view.
  body.set("store_seq", Json(store.seq + 1));
  if (extra.is_object()) {
    // The extra fields share one object with the three set above and must not reuse their names.
    for (const auto& [key, value] : extra.as_object()) body.set(key, value);
  }
  const std::filesystem::path trace_folder = store.data_folder.value_or(std::filesystem::path());
  if (!append_log_entry_or_log(ledger, trace_folder, kPassLogKind, body, ts)) {
    return std::unexpected(std::string("log_failed"));
  }
  // The file must never be ahead of the ledger (the opening takes that for
  // a file made elsewhere), so an entry still waiting in a group commit is
  // made durable before the caller writes the file.
  if (auto durable = make_log_durable(ledger); !durable) {
    if (!trace_folder.empty()) append_log_line(trace_folder, "ledger commit failed: kind pass: " + durable.error().text());
    // Here the entry was appended but not made durable. The caller gets the same text as for a
    // failed append and cannot tell the two apart.
    return std::unexpected(std::string("log_failed"));
  }
  return {};
}

// An error from here concerns the file only: the view already shows the change when the write is
// tried.
std::expected<void, PassAdminError> pass_store_finish_change(PassStore& store, const OwnerKey& key) {
  sign_meta_and_decode(store, key);
  return save_pass_store(store);
}

PassChangeOutcome add_pass(PassStore& store, SqliteDb& ledger, const OwnerKey& key, const Pass& pass,
                           const Json& extra) {
  auto logged = log_pass_event(ledger, store, kPassEventCreated, pass.id, extra, pass.created);
  // A pass the ledger does not record would read as a store made elsewhere
  // at the next opening and stop every pass; without the entry nothing is
  // stored.
  if (!logged) return PassChangeOutcome{false, {}};
  store.file.passes.push_back(sign_canonical(key, pass_record_json(pass)));
  store.file.meta = sign_pass_uses(key, store.seq, store.uses);
  // The first pass has to bring a dial document with it. Without one, the decode below would find
  // a store with passes but no dial and fall back to Watch.
  if (!store.file.dial) {
    const DialSetting first{std::string(kFirstDial), pass.created};
    store.file.dial = sign_canonical(key, dial_record_json(first));
  }
  pass_store_decode(store);
  return outcome_of(logged, save_pass_store(store));
}

PassChangeOutcome set_pass_dial(PassStore& store, SqliteDb& ledger, const OwnerKey& key, Dial dial, std::int64_t now) {
  Json extra = Json::object();
  // The ledger entry holds the dial's name so that reconciling an older file can restore the
  // setting from it.
  extra.set("dial", Json(dial_name(dial)));
  auto logged = log_pass_event(ledger, store, kPassEventDial, "", extra, now);
  // A dial the ledger does not record would be undone by nothing and
  // explained by nothing: without the entry the dial stays as it was.
  if (!logged) return PassChangeOutcome{false, {}};
  const DialSetting setting{std::string(dial_name(dial)), now};
  store.file.dial = sign_canonical(key, dial_record_json(setting));
  return outcome_of(logged, pass_store_finish_change(store, key));
}

// Unlike add_pass and set_pass_dial, this does not stop when logging fails: the use is still
// counted and saved, and the outcome reports the missing entry.
PassChangeOutcome count_pass_use(PassStore& store, SqliteDb& ledger, const OwnerKey& key, std::string_view agent_id,
                                 std::int64_t now) {
  const std::string agent(agent_id);
  const auto found = store.uses.find(agent);
  const std::uint32_t before = found == store.uses.end() ? 0 : found->second;
  // A count that reached the top stays there: wrapping to 0 would hand the
  // agent its whole budget again.
  const std::uint32_t after = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  Json extra = Json::object();
  extra.set("agent", Json(agent));
  // The entry holds the new total and not the step, so reconciling can take the highest number
  // seen and need not add entries up.
  extra.set("n", Json(after));
  auto logged = log_pass_event(ledger, store, kPassEventUses, "", extra, now);
  // The view is changed first because the counters are signed from it; the decode then reads the
  // same count back.
  store.uses[agent] = after;
  return outcome_of(logged, pass_store_finish_change(store, key));
}

// Withdrawing goes ahead even when the ledger entry fails, so a logging problem cannot keep a pass
// alive. The result is an error text, and success means both logged and saved.
std::expected<void, std::string> revoke_pass(PassStore& store, SqliteDb& ledger, const OwnerKey* key,
                                             std::string_view pass_id, std::int64_t now) {
  if (key == nullptr) return std::unexpected(std::string("no_owner_key"));
  // Revoked passes stay in store.passes, so revoking one again is accepted and adds another
  // revocation document.
  const bool known =
      std::any_of(store.passes.begin(), store.passes.end(), [&](const Pass& p) { return p.id == pass_id; });
  if (!known) return std::unexpected(std::string(pass_admin_error_code(PassAdminError::unknown())));

  auto logged = log_pass_event(ledger, store, kPassEventRevoked, pass_id, Json::object(), now);
  const Revocation revocation{std::string(pass_id), now};
  store.file.revocations.push_back(sign_canonical(*key, revocation_record_json(revocation)));
  auto saved = pass_store_finish_change(store, *key);
  // A failed save is reported before a failed log, so "revoked_but_not_logged" tells the caller
  // that the revocation itself was saved.
  if (!saved) return std::unexpected(std::string(pass_admin_error_code(saved.error())));
  if (!logged) return std::unexpected(std::string("revoked_but_not_logged"));
  return {};
}

}  // namespace korva
