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

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies in the folder are named by the tool; a name from a manifest must
// stay inside the folder.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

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

std::expected<ManifestFile, std::string> file_from_value(const Json& v) {
  if (!v.is_object()) return std::unexpected("a file entry is not an object");
  ManifestFile f;
  auto path = string_member(v, "path");
  auto target = string_member(v, "target");
  auto existed = bool_member(v, "existed");
  auto sha = string_member(v, "sha256");
  auto written = string_member(v, "written_sha256");
  auto backup = string_member(v, "backup");
  const Json* mode = v.find("mode");
  if (!path || !target || !existed || !sha || !written || !backup || mode == nullptr || !mode->is_integer()) {
    return std::unexpected("a file entry lacks a member");
  }
  if (path->empty() || (*path)[0] != '/' || target->empty() || (*target)[0] != '/') {
    return std::unexpected("a file entry's path is not absolute");
  }
  if (!is_sha256_hex(*sha) || !is_sha256_hex(*written)) return std::unexpected("a file entry's digest is not SHA-256");
  if (*existed ? !is_plain_name(*backup) : !backup->empty()) return std::unexpected("a file entry's copy is not named");
  const std::uint64_t bits = mode->type() == Json::Type::Uint ? mode->as_uint() : 0;
  if (mode->type() != Json::Type::Uint || bits > 07777) return std::unexpected("a file entry's mode is not valid");
  f.path = *path;
  f.target = *target;
  f.existed = *existed;
  f.sha256 = *sha;
  f.written_sha256 = *written;
  f.backup = *backup;
  f.mode = static_cast<mode_t>(bits);
  return f;
}

std::expected<ManifestAgent, std::string> agent_from_value(const Json& v) {
  if (!v.is_object()) return std::unexpected("an agent entry is not an object");
  auto id = string_member(v, "id");
  auto sha = string_member(v, "token_sha256");
  const Json* previous = v.find("previous_token_sha256");
  if (!id || id->empty() || !sha || !is_sha256_hex(*sha) || previous == nullptr) {
    return std::unexpected("an agent entry lacks a member");
  }
  ManifestAgent a{*id, *sha, std::nullopt};
  if (previous->is_string() && is_sha256_hex(previous->as_string())) {
    a.previous_token_sha256 = previous->as_string();
  } else if (!previous->is_null()) {
    return std::unexpected("an agent entry's earlier digest is not SHA-256");
  }
  return a;
}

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
  return json_pretty(Json(Json::Object{
             {"kind", Json(manifest.kind)},
             {"client", Json(manifest.client)},
             {"fail_open", Json(manifest.fail_open)},
             {"created", Json(manifest.created)},
        {"seq", Json(manifest.seq)},
             {"files", Json(std::move(files))},
             {"agents", Json(std::move(agents))},
         })) +
         "\n";
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected("it is not JSON");
  const Json& v = *parsed;
  if (!v.is_object()) return std::unexpected("it is not a JSON object");
  // A repeated member could be read one way by this tool and another by the
  // service; such a manifest says nothing for certain.
  if (has_repeated_keys(v)) return std::unexpected("it repeats a member");
  Manifest m;
  auto kind = string_member(v, "kind");
  auto client = string_member(v, "client");
  auto fail_open = bool_member(v, "fail_open");
  const Json* created = v.find("created");
  const Json* files = member(v, "files", Json::Type::Array);
  const Json* agents = member(v, "agents", Json::Type::Array);
  if (!kind || !client || !fail_open || created == nullptr || !created->is_integer() || !files || !agents) {
    return std::unexpected("it lacks a member");
  }
  m.kind = *kind;
  m.client = *client;
  m.fail_open = *fail_open;
  m.created = created->type() == Json::Type::Int ? created->as_int() : static_cast<std::int64_t>(created->as_uint());
  const Json* seq = v.find("seq");
  if (seq == nullptr || seq->type() != Json::Type::Uint) return std::unexpected("it lacks a member");
  m.seq = seq->as_uint();
  for (const Json& f : files->as_array()) {
    auto file = file_from_value(f);
    if (!file) return std::unexpected(file.error());
    m.files.push_back(std::move(*file));
  }
  for (const Json& a : agents->as_array()) {
    auto agent = agent_from_value(a);
    if (!agent) return std::unexpected(agent.error());
    m.agents.push_back(std::move(*agent));
  }
  return m;
}

std::vector<Installation> read_installations(const std::filesystem::path& data_dir) {
  std::vector<Installation> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kBackupsDir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
    auto text = read_file_text(entry.path() / kManifestFile);
    if (!text) continue;
    auto manifest = parse_manifest(*text);
    if (!manifest) continue;
    out.push_back(Installation{entry.path(), std::move(*manifest)});
  }
  std::sort(out.begin(), out.end(), [](const Installation& a, const Installation& b) {
    if (a.manifest.seq != b.manifest.seq) return a.manifest.seq < b.manifest.seq;
    if (a.manifest.created != b.manifest.created) return a.manifest.created < b.manifest.created;
    return a.folder.filename() < b.folder.filename();
  });
  return out;
}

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
    auto text = read_file_text(entry.path() / kManifestFile);
    if (!text) continue;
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
    if (bool_member(*parsed, "fail_open").value_or(false)) return true;
  }
  return false;
}

std::expected<std::filesystem::path, std::string> create_installation_folder(const std::filesystem::path& data_dir,
                                                                             std::int64_t now) {
  const std::filesystem::path backups = data_dir / kBackupsDir;
  if (auto made = create_private_dir(backups); !made) return std::unexpected(made.error().message());
  const std::filesystem::path folder = backups / (time_label(now) + "-" + hex_lower(random_bytes(4)));
  std::error_code ec;
  if (!std::filesystem::create_directory(folder, ec)) {
    return std::unexpected(ec ? ec.message() : std::string("the folder is already there"));
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return std::unexpected(ec.message());
  return folder;
}

std::expected<void, std::string> save_backup_copy(const std::filesystem::path& folder, const std::string& name,
                                                  const std::string& bytes) {
  if (auto ok = write_secret_file_atomic(folder / name, bytes); !ok) return std::unexpected(ok.error().text());
  return {};
}

std::expected<void, std::string> write_manifest(const std::filesystem::path& folder, const Manifest& manifest) {
  if (auto ok = write_secret_file_atomic(folder / kManifestFile, manifest_text(manifest)); !ok) {
    return std::unexpected(ok.error().text());
  }
  return {};
}

}  // namespace korva
