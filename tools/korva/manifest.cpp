/*
 * Turns installation manifests into JSON and back, and looks after the folders under `backups`
 * that hold them. Text becomes a Manifest in stages: the JSON parse, the search for repeated
 * members, the typed record readers, then the checks of values, and the first stage that fails
 * gives the reason. Listing, numbering and updating installations go through that strict path,
 * while the fail-open question reads the raw JSON and so also hears manifests the strict path
 * refuses. Nothing is kept in memory between calls; each one reads the disk again. A new folder
 * counts as an installation only once its manifest has been written into it.
 */
#include "tools/korva/manifest.hpp"

#include <time.h>

#include <algorithm>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

// Only lower case passes, so a digest has a single spelling: 64 times 'a' is accepted, the same
// text starting with 'B' is not.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies in the folder are named by the tool; a name from a manifest must
// stay inside the folder.
bool is_plain_name(std::string_view name) {
  // "." and ".." consist of allowed characters, so the test below would let them through; they are
  // refused by name. A slash is not in the allowed set, so "original-1" passes, while "../x" and
  // "/etc/x" fail.
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// A missing member and one of another type both give null, so callers need no second check. The
// pointer leads into `object` and must not outlive it.
const Json* member(const Json& object, std::string_view name, Json::Type type) {
  const Json* v = object.find(name);
  if (v == nullptr || v->type() != type) return nullptr;
  return v;
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const Json* v = member(object, name, Json::Type::String);
  if (v == nullptr) return std::nullopt;
  return v->as_string();
}

std::optional<bool> bool_member(const Json& object, std::string_view name) {
  const Json* v = member(object, name, Json::Type::Bool);
  if (v == nullptr) return std::nullopt;
  return v->as_bool();
}

// The parsed object is a list of pairs that can hold the same name twice, so each name is compared
// with those after it, and then the values are searched in the same way. Names are compared within
// one object only: two file entries that both have "path" are no repeat. Scalars end the
// recursion.
bool has_repeated_keys(const Json& value) {
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(), has_repeated_keys);
  }
  if (!value.is_object()) return false;
  const Json::Object& members = value.as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].first == members[j].first) return true;
    }
    if (has_repeated_keys(members[i].second)) return true;
  }
  return false;
}

// The record as written; the checks of its values follow in parse_manifest.
ReadResult<ManifestFile> read_file_entry(const Json& v) {
  ManifestFile f;
  // Read at full width first, so that a number too large for mode_t meets the range check below
  // instead of being cut down to bits that look valid.
  std::uint64_t mode = 0;
  if (auto err = read_record(v, "struct ManifestFile",
                             {
                                 required("path", f.path, read_string),
                                 required("target", f.target, read_string),
                                 required("existed", f.existed, read_bool),
                                 required("sha256", f.sha256, read_string),
                                 required("written_sha256", f.written_sha256, read_string),
                                 required("backup", f.backup, read_string),
                                 required("mode", mode, read_u64),
                             })) {
    return std::unexpected(*err);
  }
  // 07777 is 4095, the permission bits with setuid, setgid and sticky; 4096 is the first value
  // refused. The find cannot give null here, because read_record has already required the member.
  if (mode > 07777) return std::unexpected(invalid_type(*v.find("mode"), "permission bits"));
  f.mode = static_cast<mode_t>(mode);
  return f;
}

ReadResult<ManifestAgent> read_agent_entry(const Json& v) {
  ManifestAgent a;
  // The earlier digest has to be optional because manifest_text writes null for an agent that had
  // none, and that must read back as nullopt.
  if (auto err = read_record(v, "struct ManifestAgent",
                             {
                                 required("id", a.id, read_string),
                                 required("token_sha256", a.token_sha256, read_string),
                                 optional("previous_token_sha256", a.previous_token_sha256, read_string),
                             })) {
    return std::unexpected(*err);
  }
  return a;
}

ReadResult<Manifest> read_manifest(const Json& v) {
  Manifest m;
  // Held apart from `m` because the member may be absent; the manifest's own list then stays
  // empty, which means the same as a list with nothing in it.
  std::optional<std::vector<std::string>> hooks_off;
  if (auto err =
          read_record(v, "struct Manifest",
                      {
                          required("kind", m.kind, read_string),
                          required("client", m.client, read_string),
                          required("fail_open", m.fail_open, read_bool),
                          required("created", m.created, read_i64),
                          required("seq", m.seq, read_u64),
                          required("files", m.files,
                                   [](const Json& list) { return read_list<ManifestFile>(list, read_file_entry); }),
                          required("agents", m.agents,
                                   [](const Json& list) { return read_list<ManifestAgent>(list, read_agent_entry); }),
                          optional("hooks_off", hooks_off,
                                   [](const Json& list) { return read_list<std::string>(list, read_string); }),
                      })) {
    return std::unexpected(*err);
  }
  if (hooks_off) m.hooks_off = std::move(*hooks_off);
  return m;
}

// What the uninstall relies on beyond the record's shape.
std::optional<std::string> manifest_problem(const Manifest& m) {
  for (const ManifestFile& f : m.files) {
    // Both paths must be absolute, since a relative one would name a different file depending on
    // the folder the process was started in.
    if (f.path.empty() || f.path[0] != '/' || f.target.empty() || f.target[0] != '/') {
      return "a file entry's path is not absolute";
    }
    if (!is_sha256_hex(f.sha256) || !is_sha256_hex(f.written_sha256)) return "a file entry's digest is not SHA-256";
    // `existed` and `backup` must agree: a file that was there needs a plain copy name, and a file
    // the tool created must have an empty one. Either mismatch refuses the whole manifest, not
    // just the entry.
    if (f.existed ? !is_plain_name(f.backup) : !f.backup.empty()) return "a file entry's copy is not named";
  }
  for (const ManifestAgent& a : m.agents) {
    if (a.id.empty() || !is_sha256_hex(a.token_sha256)) return "an agent entry is not complete";
    if (a.previous_token_sha256 && !is_sha256_hex(*a.previous_token_sha256)) {
      return "an agent entry's earlier digest is not SHA-256";
    }
  }
  return std::nullopt;
}

// Uses UTC, so labels do not shift with the time zone or daylight saving: 1760000000 gives
// "20251009-085320".
std::string time_label(std::int64_t now) {
  const time_t t = static_cast<time_t>(now);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

}  // namespace

std::string manifest_text(const Manifest& manifest) {
  Json::Array files;
  for (const ManifestFile& f : manifest.files) {
    // JSON has no octal numbers, so the mode is written in decimal: 0640 appears as 416.
    files.push_back(Json(Json::Object{
        {"path", Json(f.path)},
        {"target", Json(f.target)},
        {"existed", Json(f.existed)},
        {"sha256", Json(f.sha256)},
        {"written_sha256", Json(f.written_sha256)},
        {"backup", Json(f.backup)},
        {"mode", Json(static_cast<std::uint64_t>(f.mode))},
    }));
  }
  Json::Array agents;
  for (const ManifestAgent& a : manifest.agents) {
    agents.push_back(Json(Json::Object{
        {"id", Json(a.id)},
        {"token_sha256", Json(a.token_sha256)},
        {"previous_token_sha256", a.previous_token_sha256 ? Json(*a.previous_token_sha256) : Json(nullptr)},
    }));
  }
  // The order of this list is the order of the members in the text, and the tests compare the
  // start of that text.
  Json::Object out{
      {"kind", Json(manifest.kind)},
      {"client", Json(manifest.client)},
      {"fail_open", Json(manifest.fail_open)},
      {"created", Json(manifest.created)},
      {"seq", Json(manifest.seq)},
      {"files", Json(std::move(files))},
      {"agents", Json(std::move(agents))},
  };
  // Since an empty list is left out and an absent one reads back as empty, writing a parsed
  // manifest again gives the same text.
  if (!manifest.hooks_off.empty()) {
    Json::Array off;
    for (const std::string& file : manifest.hooks_off) off.emplace_back(file);
    out.emplace_back("hooks_off", Json(std::move(off)));
  }
  return json_pretty(Json(std::move(out))) + "\n";
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  // A repeated member could be read one way by this tool and another by the
  // service; such a manifest says nothing for certain.
  if (has_repeated_keys(*parsed)) return std::unexpected("it repeats a member");
  // The values are checked only after the shape is known to be right, so manifest_problem can use
  // every field without asking whether it was there.
  auto manifest = read_manifest(*parsed);
  if (!manifest) return std::unexpected(manifest.error().text());
  if (auto problem = manifest_problem(*manifest)) return std::unexpected(*problem);
  return std::move(*manifest);
}

std::vector<Installation> read_installations(const std::filesystem::path& data_dir) {
  std::vector<Installation> out;
  // Without a `backups` folder the iterator reports an error here, and the answer is an empty
  // list, the same as for a tool that was never installed.
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kBackupsDir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code kind_ec;
    // is_directory follows links, so a link to a folder would pass it; the second test keeps links
    // out. If the kind cannot be read, is_directory gives false and the entry is skipped.
    if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
    auto text = read_private_file(entry.path() / kManifestFile);
    if (!text) continue;
    auto manifest = parse_manifest(*text);
    if (!manifest) continue;
    out.push_back(Installation{entry.path(), std::move(*manifest)});
  }
  // The directory yields its entries in no particular order. Equal `seq` values fall back to the
  // time and then to the folder name, so the result is the same on every run.
  std::sort(out.begin(), out.end(), [](const Installation& a, const Installation& b) {
    if (a.manifest.seq != b.manifest.seq) return a.manifest.seq < b.manifest.seq;
    if (a.manifest.created != b.manifest.created) return a.manifest.created < b.manifest.created;
    return a.folder.filename() < b.folder.filename();
  });
  return out;
}

// Starts from 0, so the first installation gets 1; with 2, 1 and 3 present the next is 4. Folders
// that read_installations skips do not count.
std::uint64_t next_installation_seq(const std::filesystem::path& data_dir) {
  std::uint64_t seq = 0;
  for (const Installation& i : read_installations(data_dir)) seq = std::max(seq, i.manifest.seq);
  return seq + 1;
}

bool installation_fails_open(const std::filesystem::path& data_dir, std::string_view client) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kBackupsDir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    auto text = read_private_file(entry.path() / kManifestFile);
    if (!text) continue;
    // Parsed without parse_manifest on purpose of the answer: a manifest with no more than "kind"
    // and "fail_open" still has a say here, though it is no installation to read_installations.
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) continue;
    const auto kind = string_member(*parsed, "kind");
    const auto named = string_member(*parsed, "client");
    // The overview's reading of a manifest: kind "mcp" names its client,
    // "openclaw" is OpenClaw, anything else Claude Code.
    std::string name = "claude-code";
    if (kind && *kind == "openclaw") name = "openclaw";
    if (kind && *kind == "mcp") name = "mcp:" + named.value_or("unknown");
    if (name != client) continue;
    // A false, missing or non-boolean `fail_open` does not end the search; a later manifest of the
    // same client can still answer true.
    if (bool_member(*parsed, "fail_open").value_or(false)) return true;
  }
  return false;
}

std::expected<std::filesystem::path, std::string> create_installation_folder(const std::filesystem::path& data_dir,
                                                                             std::int64_t now) {
  const std::filesystem::path backups = data_dir / kBackupsDir;
  if (auto made = create_private_dir(backups); !made) return std::unexpected(made.error().message());
  // Four random bytes add eight hex digits to the time, as in "20251009-085320-1a2b3c4d".
  const std::filesystem::path folder = backups / (time_label(now) + "-" + hex_lower(random_bytes(4)));
  std::error_code ec;
  // create_directory gives false without setting an error when the folder already exists. That
  // counts as a failure too, or two runs could write into one folder.
  if (!std::filesystem::create_directory(folder, ec)) {
    return std::unexpected(ec ? ec.message() : std::string("the folder is already there"));
  }
  // The mode at creation depends on the umask, so it is set outright afterwards.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return std::unexpected(ec.message());
  return folder;
}

std::expected<void, std::string> save_backup_copy(const std::filesystem::path& folder, const std::string& name,
                                                  const std::string& bytes) {
  // The name is not checked here, but a manifest that lists it is refused on reading unless it
  // passes is_plain_name.
  if (auto ok = write_secret_file_atomic(folder / name, bytes); !ok) return std::unexpected(ok.error().text());
  return {};
}

std::expected<void, std::string> record_hooks_off(const std::filesystem::path& data_dir, std::string_view kind,
                                                  const std::vector<std::string>& files) {
  std::expected<void, std::string> result;
  for (Installation& install : read_installations(data_dir)) {
    // Lists are compared in order, so the same files in another order cause a rewrite. An empty
    // `files` clears the record, because manifest_text then leaves the member out.
    if (install.manifest.kind != kind || install.manifest.hooks_off == files) continue;
    install.manifest.hooks_off = files;
    // `result` starts as success, and the test of it keeps the first error from being replaced by
    // a later one while the loop goes on.
    if (auto ok = write_manifest(install.folder, install.manifest); !ok && result) {
      result = std::unexpected("cannot update " + (install.folder / kManifestFile).string() + ": " + ok.error());
    }
  }
  return result;
}

std::expected<void, std::string> write_manifest(const std::filesystem::path& folder, const Manifest& manifest) {
  // Values go out as given; the rules of manifest_problem apply when the file is read back. A
  // caller must fill entries that meet them, or read_installations leaves the folder out.
  if (auto ok = write_secret_file_atomic(folder / kManifestFile, manifest_text(manifest)); !ok) {
    return std::unexpected(ok.error().text());
  }
  return {};
}

}  // namespace korva
