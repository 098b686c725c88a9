#include "core/proof/proof_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/proof_read.hpp"

namespace korva {
namespace {

// The bytes of a file about to be moved aside, read only when it is a
// regular file. The proof folder sits where agents can write, and this runs
// on the main thread: a named pipe or a device put in a record's place must
// not make the service wait for a writer or read forever, so the name is
// opened without blocking and without following a link. Anything else
// counts as empty.
std::string bytes_to_set_aside(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.clear();
        break;
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The stored envelope when its signature checks against its own key.
std::optional<SignedDoc> checked_stored_doc(const std::filesystem::path& folder, std::string_view kind,
                                            std::string_view label) {
  std::optional<SignedDoc> doc = read_proof_file(folder, kind, label);
  if (!doc || !check_signed_doc(*doc)) return std::nullopt;
  return doc;
}

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

std::filesystem::path proof_dir(const std::filesystem::path& data_dir) { return data_dir / "proof"; }

std::filesystem::path proof_dir() { return proof_dir(data_dir()); }

SignedDoc sign_json_value(const OwnerKey& key, const Json& value) {
  return sign_canonical(key, canonical_json(value));
}

std::optional<std::string> valid_record_sha256(const std::filesystem::path& folder, std::string_view kind,
                                               std::string_view label) {
  std::optional<SignedDoc> doc = checked_stored_doc(folder, kind, label);
  if (!doc) return std::nullopt;
  return sha256_hex(doc->payload);
}

std::expected<ProofWrite, std::string> write_proof_once(const std::filesystem::path& folder, std::string_view kind,
                                                        std::string_view label, const SignedDoc& doc) {
  // A folder that cannot be made shows in the write below.
  (void)create_private_dir(folder);
  const std::string name = proof_file_name(kind, label);
  const std::filesystem::path path = folder / name;

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (checked_stored_doc(folder, kind, label)) return ProofWrite::Kept;
    // The damaged file is kept beside the new record under a name that
    // follows from its bytes, so the same damage found again replaces its
    // earlier copy instead of piling up copies.
    const std::string bytes = bytes_to_set_aside(path);
    std::filesystem::path aside = folder / name;
    aside += ".corrupt-" + sha256_hex(bytes).substr(0, 8);
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(os_error_text(errno));
  }

  // write_file_atomic writes "<name>.tmp", flushes it and renames it over
  // the name: a crash right after a close cannot leave an empty record in
  // its place, which the next run would take for a damaged one.
  if (auto written = write_file_atomic(path, signed_doc_write_pretty(doc)); !written) {
    return std::unexpected(written.error().text());
  }
  return ProofWrite::Written;
}

}  // namespace korva
