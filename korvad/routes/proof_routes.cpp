#include "korvad/routes/proof_routes.hpp"

#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/platform/data_dir.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/proof_chain.hpp"
#include "core/proof/period_summary.hpp"
#include "core/proof/proof_close.hpp"
#include "core/proof/proof_read.hpp"
#include "core/proof/proof_write.hpp"
#include "core/proof/report_html.hpp"
#include "core/proof/report_pdf.hpp"
#include "korvad/owner_reads.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

constexpr std::string_view kPrefix = "/v1/proof/";
constexpr std::uint64_t kDefaultListLimit = 60;
constexpr std::uint64_t kMaxListLimit = 400;

ApiReply from_record_reply(ProofReply reply) { return ApiReply{reply.status, std::move(reply.body)}; }

// The greatest label of the kind among the stored files, walking the sorted
// list from its end.
std::optional<std::string> newest_label(const std::vector<ProofFileName>& files, std::string_view kind) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (it->kind == kind) return it->label;
  }
  return std::nullopt;
}

ApiReply list_route(const std::filesystem::path& data_dir, std::string_view query) {
  const std::optional<std::string_view> filter = proof_kind_from_short(query_param(query, "kind"));
  const std::uint64_t limit = proof_list_limit(query_param(query, "limit"));
  const std::optional<std::string> owner = read_owner_pub(data_dir);
  const std::filesystem::path folder = proof_dir(data_dir);

  Json records = Json::array();
  std::uint64_t taken = 0;
  if (limit > 0) {
    const std::vector<ProofFileName> files = list_proof_files(folder);
    for (auto it = files.rbegin(); it != files.rend() && taken < limit; ++it) {
      if (filter && it->kind != *filter) continue;
      const std::optional<SignedDoc> doc = read_proof_file(folder, it->kind, it->label);
      if (!doc) continue;
      std::optional<Json> summary = proof_summary_json(*doc, owner);
      if (!summary) continue;
      summary->set("file", it->file_name);
      records.push_back(std::move(*summary));
      ++taken;
    }
  }
  Json body = Json::object();
  body.set("limit_en", kProofLimitEn);
  body.set("records", std::move(records));
  return ApiReply{200, std::move(body)};
}

ApiReply latest_route(const std::filesystem::path& data_dir, std::string_view query) {
  const std::string_view kind =
      proof_kind_from_short(query_param(query, "kind")).value_or(kProofKindWeek);
  const std::optional<std::string> label = newest_label(list_proof_files(proof_dir(data_dir)), kind);
  if (!label) return error_reply(404, "no_such_record");
  return from_record_reply(record_reply(data_dir, kind, *label));
}

// The chain is read through a connection of the check's own, in one read
// transaction: the check sees one state of the ledger while the main thread
// goes on appending to it. A ledger that cannot be opened reads as one whose
// head does not match, as a failed read does.
ApiReply chain_reply(const std::filesystem::path& log_path, std::int64_t now) {
  std::expected<std::uint64_t, LedgerCheckError> checked = std::unexpected(LedgerCheckError::head_mismatch());
  if (auto log = SqliteDb::open_read_only(log_path); log && log->set_busy_timeout(kEngineBusyTimeoutMs)) {
    if (log->exec("BEGIN")) {
      checked = check_ledger_chain(*log);
      (void)log->exec("COMMIT");
    }
  }
  Json body = Json::object();
  body.set("checked_at", now);
  if (checked) {
    body.set("entries", *checked);
    body.set("ok", true);
  } else {
    body.set("error", checked.error().text());
    body.set("ok", false);
  }
  return ApiReply{200, std::move(body)};
}

ApiReply close_route(const std::filesystem::path& data_dir, Engine* engine, std::int64_t now,
                     std::int64_t started_at) {
  if (engine == nullptr) return error_reply(503, "rules_not_verified");
  if (!engine->owner_key) return error_reply(409, "no_owner_key");
  const std::vector<ClosedRecord> list = close_proofs(engine->log, *engine->owner_key, proof_dir(data_dir), now,
                                                      started_at, agent_coverage_counts(data_dir));
  Json closed = Json::array();
  for (const ClosedRecord& record : list) {
    Json item = Json::object();
    item.set("kind", proof_kind_short(record.kind));
    item.set("label", record.label);
    item.set("sha256", record.sha256);
    closed.push_back(std::move(item));
  }
  Json body = Json::object();
  body.set("closed", std::move(closed));
  return ApiReply{200, std::move(body)};
}

ApiReply export_route(const std::filesystem::path& data_dir, std::string_view body_text) {
  // A body that is not JSON reads as null, so every member is missing.
  const Json body = request_body_value(body_text);
  const Json* kind_value = body.find("kind");
  const std::optional<std::string_view> kind =
      kind_value != nullptr && kind_value->is_string() ? proof_kind_from_short(kind_value->as_string())
                                                       : std::nullopt;
  if (!kind) return error_reply(400, "kind_needed");

  const std::filesystem::path folder = proof_dir(data_dir);
  std::string label;
  if (const Json* value = body.find("label"); value != nullptr && value->is_string()) {
    label = value->as_string();
  } else {
    std::optional<std::string> newest = newest_label(list_proof_files(folder), *kind);
    if (!newest) return error_reply(404, "no_such_record");
    label = std::move(*newest);
  }
  if (!proof_label_valid(*kind, label)) return error_reply(400, "bad_label");

  std::optional<Audience> audience;
  if (const Json* value = body.find("for"); value != nullptr && value->is_string()) {
    audience = export_audience(value->as_string());
    if (!audience) return error_reply(400, "bad_cover");
  }

  const std::optional<SignedDoc> doc = read_proof_file(folder, *kind, label);
  if (!doc) return error_reply(404, "no_such_record");

  // The owner's key is compared only when it is the record's own signer: a
  // record signed by another key is checked on that key and presented as
  // signed by the key printed on it.
  const std::optional<std::string> owner = read_owner_pub(data_dir);
  std::optional<std::string_view> expected;
  if (owner && *owner == doc->pubkey) expected = *owner;

  // One check serves both files; the two reports then draw the same record.
  // A record stored under another record's name would be exported under a
  // name that says something else than the report: like the record route,
  // it does not verify.
  const std::expected<CheckedProof, ProofCheckError> record = read_proof_record(*doc, expected);
  if (!record || record->kind != *kind || record->label != label) return error_reply(500, "record_does_not_verify");
  const auto html = html_report(*doc, *record, expected.has_value(), audience);
  if (!html) return error_reply(500, "record_does_not_verify");
  const auto pdf = pdf_report(*record, expected.has_value(), audience);
  if (!pdf) return error_reply(500, "record_does_not_verify");

  (void)create_private_dir(folder);
  const std::filesystem::path exports = folder / "exports";
  if (!create_private_dir(exports)) return error_reply(500, "could_not_write");
  const std::string stem = std::string(proof_kind_short(*kind)) + "-" + label;
  const std::filesystem::path html_path = exports / (stem + ".html");
  const std::filesystem::path pdf_path = exports / (stem + ".pdf");
  // Each file is replaced whole through a temporary sibling, so a crash
  // never leaves a cut report under a report's name.
  if (!write_file_atomic(html_path, *html)) return error_reply(500, "could_not_write");
  if (!write_file_atomic(pdf_path, *pdf)) return error_reply(500, "could_not_write");

  Json reply = Json::object();
  reply.set("html", html_path.string());
  reply.set("label", label);
  reply.set("pdf", pdf_path.string());
  return ApiReply{200, std::move(reply)};
}

}  // namespace

std::uint64_t proof_list_limit(std::string_view value) {
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars alone would take a "-" and stop at the first other byte; the
  // whole value must be digits.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultListLimit;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultListLimit;
  return n > kMaxListLimit ? kMaxListLimit : n;
}

std::optional<Audience> export_audience(std::string_view text) {
  if (text == "you" || text == "yourself") return Audience::Yourself;
  if (text == "client") return Audience::Client;
  if (text == "insurer") return Audience::Insurer;
  if (text == "auditor") return Audience::Auditor;
  return std::nullopt;
}

Json proof_records_check(const std::filesystem::path& data_dir) {
  const std::optional<std::string> owner = read_owner_pub(data_dir);
  const std::filesystem::path folder = proof_dir(data_dir);
  std::vector<std::string> problems;
  std::uint64_t checked = 0;
  std::vector<LabelledRecord> days;
  std::vector<LabelledRecord> weeks;
  std::vector<LabelledRecord> months;

  for (const ProofFileName& entry : list_proof_files(folder)) {
    const std::optional<SignedDoc> doc = read_proof_file(folder, entry.kind, entry.label);
    if (!doc) {
      problems.push_back(entry.file_name + ": unreadable");
      continue;
    }
    ++checked;
    std::expected<CheckedProof, ProofCheckError> record = read_proof_record(*doc, owner);
    if (!record) {
      problems.push_back(entry.file_name + ": " + record.error().text());
      continue;
    }
    if (record->label != entry.label) {
      problems.push_back(entry.file_name + ": the file name says " + entry.label + " but the record is " +
                         record->label);
      continue;
    }
    std::vector<LabelledRecord>& list =
        entry.kind == kProofKindDay ? days : (entry.kind == kProofKindMonth ? months : weeks);
    list.push_back(LabelledRecord{entry.label, std::move(*record)});
  }

  check_proof_links(days, kProofKindDay, problems);
  check_proof_links(weeks, kProofKindWeek, problems);
  check_proof_links(months, kProofKindMonth, problems);

  std::map<std::string, std::string, std::less<>> day_hashes;
  for (const LabelledRecord& day : days) day_hashes.emplace(day.label, day.record.sha256);
  check_days_inside(weeks, "week", day_hashes, problems);
  check_days_inside(months, "month", day_hashes, problems);

  const bool ok = problems.empty();
  Json list = Json::array();
  for (std::string& text : problems) list.push_back(std::move(text));
  Json body = Json::object();
  body.set("checked", checked);
  body.set("ok", ok);
  body.set("problems", std::move(list));
  return body;
}

std::expected<std::uint64_t, LedgerCheckError> check_ledger_chain(SqliteDb& log, std::size_t page_entries) {
  if (page_entries == 0) page_entries = 1;

  // The anchor first, since the chain starts from it; whether it holds is
  // decided now but told only after the entries were read, because a ledger
  // that cannot be read is a HeadMismatch whatever its anchor.
  std::optional<ChainLink> start;
  bool anchor_ok = true;
  {
    auto stmt = log.prepare("SELECT v FROM log_meta WHERE k='anchor'");
    auto row = stmt ? stmt->step() : SqliteResult<bool>(std::unexpected(stmt.error()));
    if (!row) {
      anchor_ok = false;
    } else if (*row) {
      anchor_ok = false;
      if (auto text = stmt->column_text(0)) {
        if (auto doc = signed_doc_from_str(*text); doc && check_signed_doc(*doc)) {
          if (auto anchor = anchor_from_str(doc->payload)) {
            start = ChainLink{anchor->seq, anchor->hash};
            anchor_ok = true;
          }
        }
      }
    }
  }

  // One ordered pass over the entries, checked a page at a time, each page
  // starting from the link the previous one ended on. After a break the
  // pass still reads to the end, so that a read failure further on is
  // reported as it would be by a reading of everything first.
  std::vector<LogEntry> page;
  page.reserve(page_entries);
  std::optional<ChainLink> link = start;
  std::optional<ChainBroken> broken;
  std::uint64_t count = 0;
  std::optional<LogEntry> last;
  const auto flush = [&] {
    if (page.empty()) return;
    if (anchor_ok && !broken) {
      const ChainCheck checked = check_log_chain(page, link);
      if (checked) {
        count += checked->count;
        link = ChainLink{checked->last_seq, checked->head_hash};
      } else {
        broken = checked.error();
      }
    }
    last = std::move(page.back());
    page.clear();
  };
  const auto read = for_each_log_entry(log, [&](const LogEntry& entry) {
    page.push_back(entry);
    if (page.size() >= page_entries) flush();
  });
  if (!read) return std::unexpected(LedgerCheckError::head_mismatch());
  flush();
  if (!anchor_ok) return std::unexpected(LedgerCheckError::bad_anchor());
  if (broken) return std::unexpected(LedgerCheckError::from_break(*broken));

  std::optional<std::string> expected;
  if (last) expected = std::to_string(last->seq) + ":" + last->hash;
  auto stmt = log.prepare("SELECT v FROM log_meta WHERE k='head'");
  if (!stmt) return std::unexpected(LedgerCheckError::head_mismatch());
  auto row = stmt->step();
  if (!row) return std::unexpected(LedgerCheckError::head_mismatch());
  std::optional<std::string> stored;
  if (*row) {
    auto text = stmt->column_text(0);
    if (!text) return std::unexpected(LedgerCheckError::head_mismatch());
    stored = std::move(*text);
  }
  if (stored != expected) return std::unexpected(LedgerCheckError::head_mismatch());
  return count;
}

ApiReply proof_list_route(RouteCall& call) { return list_route(call.context.data_dir, call.query); }

ApiReply proof_latest_route(RouteCall& call) { return latest_route(call.context.data_dir, call.query); }

// Both checks read everything there is, which grows with the months, so
// they run off the thread that judges agents' calls.
ApiReply proof_verify_route(RouteCall& call) {
  return read_elsewhere(call.context, [data_dir = call.context.data_dir] {
    return ApiReply{200, proof_records_check(data_dir)};
  });
}

ApiReply proof_chain_route(RouteCall& call) {
  if (!call.context.engine) return error_reply(503, "rules_not_verified");
  return read_elsewhere(call.context, [log_path = call.context.data_dir / kLogDbFileName, now = call.now] {
    return chain_reply(log_path, now);
  });
}

// One stored record: the kind is the segment after /v1/proof/, and the
// label is passed as it stands in the path, never decoded.
ApiReply proof_record_route(RouteCall& call) {
  const std::string_view rest = call.path.substr(kPrefix.size());
  const std::optional<std::string_view> kind = proof_kind_from_short(rest.substr(0, rest.find('/')));
  if (!kind) return error_reply(404, "not_found");
  return from_record_reply(record_reply(call.context.data_dir, *kind, call.params.get("label")));
}

ApiReply proof_close_route(RouteCall& call) {
  return close_route(call.context.data_dir, call.context.engine.get(), call.now, call.context.start_time);
}

ApiReply proof_export_route(RouteCall& call) { return export_route(call.context.data_dir, call.body_text); }

}  // namespace korva
