#pragma once
// Signing proof records and storing them in the proof folder once: a record
// that is stored and checks is final, anything else under its name is moved
// aside before a new record takes its place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/foundation/signed_doc.hpp"

namespace korva {

// The proof folder: "proof" in the given data folder. Nothing is created
// here; write_proof_once makes the folder when it first writes.
std::filesystem::path proof_dir(const std::filesystem::path& data_dir);
// The same for the service's own data folder (data_dir()).
std::filesystem::path proof_dir();

// The value's canonical JSON text, signed with the owner key.
SignedDoc sign_json_value(const OwnerKey& key, const Json& value);

// The record hash of the stored record of that kind and label: the SHA-256
// of its payload in lower-case hex, when the file reads as a signed envelope
// whose signature checks against the envelope's own key, whoever signed it.
// None for anything else.
std::optional<std::string> valid_record_sha256(const std::filesystem::path& folder, std::string_view kind,
                                               std::string_view label);

// What write_proof_once did with a record.
enum class ProofWrite : std::uint8_t {
  Kept,     // a stored record that checks was there; nothing was written
  Written,  // the new record is stored under its name
};

// Stores a record under proof_file_name(kind, label) unless a record that
// checks is there already. Whatever else is under that name is first renamed
// to "<name>.corrupt-<first 8 hex digits of the SHA-256 of its bytes>",
// replacing an older file of that name, so the damaged bytes are kept for
// whoever looks into them. The new record goes to "<name>.tmp", is flushed to
// disk and then renamed over the name, so a reader never sees half a record.
// The error is the operating system's text of the step that failed.
std::expected<ProofWrite, std::string> write_proof_once(const std::filesystem::path& folder, std::string_view kind,
                                                        std::string_view label, const SignedDoc& doc);

}  // namespace korva
