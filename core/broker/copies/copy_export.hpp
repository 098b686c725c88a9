#pragma once
// The export of the broker's saved copies: every copy, still signed, in one
// JSON file under the data folder's exports folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/broker/copies/copy_store.hpp"

namespace korva {

inline constexpr std::string_view kExportsFolder = "exports";
inline constexpr std::string_view kExportNote =
    "Each entry is signed with your Korva key and can be checked on its own.";

// exports/saved-copies-<now>.json in the data folder.
std::filesystem::path export_file_path(const std::filesystem::path& data_dir, std::int64_t now);

// The export's text: {"copies": [envelopes in store order], "exported": now,
// "note": kExportNote}, with two-space indentation and the members of every
// object sorted by name.
std::string export_document_text(std::span<const SignedDoc> copies, std::int64_t now);

struct ExportedCopies {
  std::size_t copies = 0;
  std::filesystem::path path;
};

// Writes the export of every copy in the store, under the store's lock for
// the whole write. The exports folder is made 0700 and the file 0600: it
// holds the person's own documents. A second export in the same second
// replaces the first. Failures give the operating system's wording, and
// leave no partial file under the final name.
std::expected<ExportedCopies, std::string> export_saved_copies(const CopyStore& store,
                                                               const std::filesystem::path& data_dir,
                                                               std::int64_t now);

}  // namespace korva
