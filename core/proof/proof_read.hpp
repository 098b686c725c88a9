#pragma once
// Reading proof records back from the proof folder and deciding whether one
// still holds. A record is not trusted because this service wrote it: every
// read goes through the same check, whether the file was made here, copied
// from elsewhere or edited.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/checked_proof.hpp"

namespace korva {

// The proof files of a folder, sorted by full kind text and then label, in
// byte order (days, then months, then weeks, each in time order). A folder
// that cannot be read gives an empty list; names that are not proof file
// names are skipped.
std::vector<ProofFileName> list_proof_files(const std::filesystem::path& folder);

// The envelope stored for one record: the file proof_file_name(kind, label)
// in the folder, read as a SignedDoc (an object with the string members
// `payload`, `sig` and `pubkey`, none repeated, or the array form). None when
// the label is not one of the kind, or the file is missing, unreadable,
// oversized or not such an envelope.
std::optional<SignedDoc> read_proof_file(const std::filesystem::path& folder, std::string_view kind,
                                         std::string_view label);

// The envelope in a file anywhere (a record saved by hand, say): the same
// reading as read_proof_file, none when the file is missing, unreadable,
// not a regular file, oversized or not such an envelope.
std::optional<SignedDoc> read_proof_doc(const std::filesystem::path& file);

// Checks an envelope and its record: the signature, then the record's shape
// member by member; the first failure is the answer. With an expected key
// (trimmed of white space) the envelope must also carry exactly that key.
std::expected<CheckedProof, ProofCheckError> read_proof_record(const SignedDoc& doc,
                                                               std::optional<std::string_view> expected_key);

// "this computer" when the owner's key text is known and is the signer,
// "another key" otherwise.
std::string_view proof_signed_by(std::optional<std::string_view> owner_key, std::string_view signer);

// The summary of a record that holds: {`from`, `kind` (short name), `label`,
// `seconds`, `sha256`, `signed_by`, `signer`, `to`, `totals`}, the last and
// `seconds` copied from the record (null when absent). None for a record
// that does not hold.
std::optional<Json> proof_summary_json(const SignedDoc& doc, std::optional<std::string_view> owner_key);

// A reply of the route that serves one record.
struct ProofReply {
  std::uint16_t status = 200;
  Json body;
};

// The record of `kind` and `label` from the proof folder of the data folder:
// 400 bad_label, 404 no_such_record, 500 record_does_not_verify, or 200
// {`doc`, `limit_en`, `record`, `sha256`, `signed_by`, `signer`,
// `verified`: true}. A stored record of another kind or period than its file
// name says does not verify.
ProofReply record_reply(const std::filesystem::path& data_dir, std::string_view kind, std::string_view label);

}  // namespace korva
