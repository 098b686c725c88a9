/*
 * Reads proof files and decides whether each is a sound signed record before anything is shown of
 * it. Bytes go through read_record_bytes, which limits their size, then become a SignedDoc;
 * read_proof_record checks the signature first and the members after it, and gives a CheckedProof
 * or the first error met. proof_summary_json and record_reply build their answers from that
 * result, so neither passes on a payload that failed. Signing by another key is reported in these
 * answers, not refused, because they ask for no particular signer.
 */
#include "core/proof/proof_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

#include "core/foundation/ascii_text.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/json_repeated.hpp"
#include "core/foundation/owner_key.hpp"

namespace korva {
namespace {

// A month record of a busy month is a few kilobytes; anything far larger in
// the proof folder is not a record, and reading it whole would only cost
// memory on the service's main thread.
constexpr std::size_t kMaxRecordFile = 1 << 20;

constexpr std::string_view kProofFolder = "proof";

// The file's bytes when it is a regular file of at most kMaxRecordFile
// bytes. Opened without blocking and checked after opening, so a pipe or a
// device placed under a record's name cannot stall the reader.
std::optional<std::string> read_record_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st {};
  // The size and type come from the open descriptor, so they describe the very file that is read,
  // even if the path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxRecordFile) {
    std::string bytes;
    char buffer[16384];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // The file may grow while it is read; the limit holds for the bytes.
      if (bytes.size() > kMaxRecordFile) {
        ok = false;
        break;
      }
    }
    // Bytes are handed on only after a clean end of file, so a read that broke off never passes
    // for a shorter record. An empty file gives an empty text, not a missing one.
    if (ok) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

// A non-negative JSON integer.
bool is_count(const Json* value) {
  if (value == nullptr) return false;
  if (value->type() == Json::Type::Uint) return true;
  // A count may be held in either integer type, so a signed value is accepted as long as it is not
  // negative.
  return value->type() == Json::Type::Int && value->as_int() >= 0;
}

bool is_null_or_count(const Json* value) { return value != nullptr && (value->is_null() || is_count(value)); }

// JSON null, or a text of exactly 64 hex digits of either case. An absent
// member is neither.
bool is_link(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_null()) return true;
  return value->is_string() && is_hex64(value->as_string());
}

// Passes a null object through, so lookups can be nested: at(at(log, "head"), "hash") gives null
// if any step is missing, and one check at the end is enough.
const Json* at(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

// The view points into the Json value, so it must be used or copied before that value is moved or
// destroyed.
std::optional<std::string_view> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

// Null is allowed for a day that has no record. An empty array would pass, so callers check the
// number of days first.
bool days_hold_links(const Json& days) {
  return std::all_of(days.as_array().begin(), days.as_array().end(),
                     [](const Json& day) { return is_link(day.find("sha256")); });
}

// An empty result means that the parts hold. The first bad part is named in the error, in the
// order chain, agents, deciders.
std::optional<ProofCheckError> check_month_parts(const Json& record) {
  const Json* chain = record.find("chain");
  const Json* unbroken = at(chain, "unbroken");
  // Both sequence numbers may be null but not absent, while unbroken must be a real true or false.
  // A record without a chain fails here as well, since the lookups then give null.
  if (unbroken == nullptr || !unbroken->is_bool() || !is_null_or_count(at(chain, "from_seq")) ||
      !is_null_or_count(at(chain, "to_seq"))) {
    return ProofCheckError::malformed("chain");
  }
  // A month may come without agent counts, as an absent member or a null. Once they are given,
  // both must be there.
  if (const Json* agents = record.find("agents"); agents != nullptr && !agents->is_null()) {
    if (!is_count(at(agents, "covered")) || !is_count(at(agents, "watching"))) {
      return ProofCheckError::malformed("agents");
    }
  }
  const Json* deciders = record.find("deciders");
  const Json* this_device = at(deciders, "this_device");
  const Json* second_key = at(deciders, "second_key");
  const Json* phones = at(deciders, "phones");
  // The array test on phones comes last and guards the loop below, which runs only when it held.
  // An empty list of phones is fine.
  bool ok = is_count(at(this_device, "yes")) && is_count(at(this_device, "no")) &&
            is_count(at(second_key, "needed")) && is_count(at(second_key, "given")) &&
            is_count(at(second_key, "refused")) && is_count(at(second_key, "expired")) && phones != nullptr &&
            phones->is_array();
  if (ok) {
    for (const Json& phone : phones->as_array()) {
      const auto device = text_of(phone.find("device"));
      // A phone is named either by the plain word or by eight hex digits; any other text makes the
      // whole part malformed.
      if (!device || !(*device == "phone" || is_hex8(*device)) || !is_count(phone.find("yes")) ||
          !is_count(phone.find("no"))) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) return ProofCheckError::malformed("deciders");
  return std::nullopt;
}

// The kind's own members; gives the record's label.
std::expected<std::string, ProofCheckError> check_period(const Json& record, ProofKind kind) {
  switch (kind) {
    case ProofKind::Day: {
      const auto date = text_of(record.find("date"));
      if (!date || !parse_date_label(*date)) return std::unexpected(ProofCheckError::malformed("date"));
      if (!is_link(record.find("prev_day_sha256"))) {
        return std::unexpected(ProofCheckError::malformed("prev_day_sha256"));
      }
      return std::string(*date);
    }
    case ProofKind::Month: {
      const auto month = text_of(record.find("month"));
      // The parsed year and month are needed below to know how many days the list must have, so
      // the label is checked before the list.
      const auto parsed = month ? parse_month_label(*month) : std::nullopt;
      if (!parsed) return std::unexpected(ProofCheckError::malformed("month"));
      // A bad link of a week or month is reported under "days".
      if (!is_link(record.find("prev_month_sha256"))) return std::unexpected(ProofCheckError::malformed("days"));
      const Json* days = record.find("days");
      const auto [first, last] = month_days(parsed->year, parsed->month);
      // The number of days follows from the label: 2024-02 needs 29 entries and 2026-02 needs 28,
      // so a list cut short or padded is refused.
      if (days == nullptr || !days->is_array() || static_cast<std::int64_t>(days->size()) != last - first + 1) {
        return std::unexpected(ProofCheckError::malformed("days"));
      }
      if (!days_hold_links(*days)) return std::unexpected(ProofCheckError::malformed("day hash"));
      if (auto error = check_month_parts(record)) return std::unexpected(std::move(*error));
      return std::string(*month);
    }
    case ProofKind::Week: {
      const auto week = text_of(record.find("week"));
      if (!week || !parse_iso_week_label(*week)) return std::unexpected(ProofCheckError::malformed("week"));
      if (!is_link(record.find("prev_week_sha256"))) return std::unexpected(ProofCheckError::malformed("days"));
      const Json* days = record.find("days");
      if (days == nullptr || !days->is_array() || days->size() != 7) {
        return std::unexpected(ProofCheckError::malformed("days"));
      }
      if (!days_hold_links(*days)) return std::unexpected(ProofCheckError::malformed("day hash"));
      // Copied into a string because the view points into the record, which the caller later moves
      // away.
      return std::string(*week);
    }
  }
  return std::unexpected(ProofCheckError::not_a_proof());
}

Json error_body(std::string_view code) {
  Json body = Json::object();
  body.set("error", code);
  return body;
}

}  // namespace

std::vector<ProofFileName> list_proof_files(const std::filesystem::path& folder) {
  std::vector<ProofFileName> files;
  std::error_code ec;
  // The error code keeps a missing or unreadable folder from throwing; it counts as having no
  // records.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A walk that fails part way keeps what it found, as with entries that
    // could not be read.
    if (ec) break;
    // Names that are not those of a record are passed over, so other files may lie in the folder.
    // The content is not opened here: a listed file can still fail its check.
    if (auto name = parse_proof_file_name(it->path().filename().native())) files.push_back(std::move(*name));
  }
  // Directory order is unspecified, so the list is sorted by kind and then by label to come out
  // the same each time.
  std::stable_sort(files.begin(), files.end(), [](const ProofFileName& a, const ProofFileName& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.label < b.label;
  });
  return files;
}

std::optional<SignedDoc> read_proof_file(const std::filesystem::path& folder, std::string_view kind,
                                         std::string_view label) {
  // The label becomes part of a path: only a label of the kind may.
  if (!proof_label_valid(kind, label)) return std::nullopt;
  return read_proof_doc(folder / proof_file_name(kind, label));
}

// Gives the envelope alone. The signature and the members are still unchecked, so callers must put
// the result through read_proof_record before relying on it.
std::optional<SignedDoc> read_proof_doc(const std::filesystem::path& file) {
  const auto bytes = read_record_bytes(file);
  if (!bytes) return std::nullopt;
  auto doc = signed_doc_from_str(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::expected<CheckedProof, ProofCheckError> read_proof_record(const SignedDoc& doc,
                                                               std::optional<std::string_view> expected_key) {
  // Checked before the payload is parsed, so each later error speaks about text that really was
  // signed.
  if (!check_signed_doc(doc)) return std::unexpected(ProofCheckError::bad_signature());
  auto parsed = parse_json(doc.payload);
  // Two members of the same name could be read differently by different readers, so such a payload
  // is refused although its signature holds.
  if (!parsed || has_repeated_member(*parsed)) return std::unexpected(ProofCheckError::not_a_proof());
  Json& record = *parsed;
  const auto kind_text = text_of(record.find("kind"));
  const auto kind = kind_text ? proof_kind_of(*kind_text) : std::nullopt;
  if (!kind) return std::unexpected(ProofCheckError::not_a_proof());

  // An absent version compares as unequal to 1 and is refused in the same way as another number;
  // the limit text below works alike.
  if (json_int64(record.find("version")) != 1) return std::unexpected(ProofCheckError::malformed("unknown version"));
  if (text_of(record.find("limit_en")) != kProofLimitEn) {
    return std::unexpected(ProofCheckError::malformed("the printed limit is missing"));
  }
  const auto from = json_int64(record.find("from"));
  if (!from) return std::unexpected(ProofCheckError::malformed("from"));
  const auto to = json_int64(record.find("to"));
  if (!to) return std::unexpected(ProofCheckError::malformed("to"));
  // The bounds must run forward, so an empty period is refused too.
  if (*from >= *to) return std::unexpected(ProofCheckError::malformed("window"));

  auto label = check_period(record, *kind);
  if (!label) return std::unexpected(std::move(label.error()));

  const Json* totals = record.find("totals");
  if (!is_count(at(totals, "allowed")) || !is_count(at(totals, "asked")) || !is_count(at(totals, "stopped"))) {
    return std::unexpected(ProofCheckError::malformed("totals"));
  }
  const auto head_hash = text_of(at(at(record.find("log"), "head"), "hash"));
  // An empty text is accepted besides 64 hex digits, but a missing member or another type is not.
  if (!head_hash || !(head_hash->empty() || is_hex64(*head_hash))) {
    return std::unexpected(ProofCheckError::malformed("log head"));
  }
  // Compared last, so this error says that the record is sound and just signed by someone else.
  // Space around the expected key is ignored.
  if (expected_key && trim_ascii_space(*expected_key) != doc.pubkey) return std::unexpected(ProofCheckError::other_signer());

  CheckedProof checked;
  checked.label = std::move(*label);
  // Hashes the payload as it was stored, not a text built again from the parsed value: this is the
  // hash that the next record of its kind links to.
  checked.sha256 = sha256_hex(doc.payload);
  checked.signer = doc.pubkey;
  checked.kind = std::string(proof_kind_text(*kind));
  checked.from = *from;
  checked.to = *to;
  // The move comes last because label checks, totals and views into the text all needed the record
  // intact.
  checked.payload = std::move(record);
  return checked;
}

std::string_view proof_signed_by(std::optional<std::string_view> owner_key, std::string_view signer) {
  // Without an owner key no signer can be matched, so the answer is then the same as for a foreign
  // one.
  return owner_key && *owner_key == signer ? "this computer" : "another key";
}

std::optional<Json> proof_summary_json(const SignedDoc& doc, std::optional<std::string_view> owner_key) {
  // No signer is asked for, so a record signed by another key still gets a summary, marked as such
  // by signed_by.
  auto checked = read_proof_record(doc, std::nullopt);
  if (!checked) return std::nullopt;
  const Json* totals = checked->payload.find("totals");
  const Json* seconds = checked->payload.find("seconds");
  Json summary = Json::object();
  summary.set("signed_by", proof_signed_by(owner_key, doc.pubkey));
  summary.set("signer", doc.pubkey);
  summary.set("kind", proof_kind_short(checked->kind));
  summary.set("label", checked->label);
  summary.set("sha256", checked->sha256);
  summary.set("from", checked->from);
  summary.set("to", checked->to);
  summary.set("totals", totals != nullptr ? *totals : Json(nullptr));
  // The check does not look at seconds, so a record that passed may lack it and the summary then
  // shows null.
  summary.set("seconds", seconds != nullptr ? *seconds : Json(nullptr));
  return summary;
}

ProofReply record_reply(const std::filesystem::path& data_dir, std::string_view kind, std::string_view label) {
  // Refused before any path is built, which lets a bad request be told apart from a record that is
  // not there.
  if (!proof_label_valid(kind, label)) return ProofReply{400, error_body("bad_label")};
  const auto doc = read_proof_file(data_dir / kProofFolder, kind, label);
  // A file that is missing, too large, not a regular file or not a signed envelope gets the same
  // answer, since reading gives nothing in each case.
  if (!doc) return ProofReply{404, error_body("no_such_record")};
  const auto owner = read_owner_pub(data_dir);
  auto checked = read_proof_record(*doc, std::nullopt);
  // A record that holds but belongs to another period or kind than the
  // file's name (a file renamed or copied over another) is not the record
  // asked for.
  if (!checked || checked->kind != proof_kind_text(proof_kind_of(kind).value_or(ProofKind::Week)) ||
      checked->label != label) {
    // A failed check and a mismatch of name and content share this answer. For example, a day
    // record for 2026-03-10 copied over the file of 2026-03-11 has a good signature but the wrong
    // label.
    return ProofReply{500, error_body("record_does_not_verify")};
  }
  Json body = Json::object();
  // The whole envelope goes along, so the receiver can check the signature without relying on the
  // verified member.
  body.set("doc", signed_doc_to_json(*doc));
  body.set("sha256", checked->sha256);
  // Moves the payload out of the checked result, so nothing after this line may read it.
  body.set("record", std::move(checked->payload));
  // Reached only when the checks above held. It speaks of the record and its signature, not of the
  // signer: a record from another key is also true here, and signed_by tells the two apart.
  body.set("verified", true);
  body.set("signed_by", proof_signed_by(owner, doc->pubkey));
  body.set("signer", doc->pubkey);
  body.set("limit_en", kProofLimitEn);
  return ProofReply{200, std::move(body)};
}

}  // namespace korva
