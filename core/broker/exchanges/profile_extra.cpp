#include "core/broker/exchanges/profile_extra.hpp"

#include <algorithm>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/debug_text.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

using Kind = ExtraProfileError::Kind;

constexpr std::string_view kRefusedPrefix = "korvad: extra exchange profiles REFUSED (not signed by the owner key): ";

ExtraProfileError refusal(Kind kind, std::string detail = {}) { return ExtraProfileError{kind, std::move(detail)}; }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_profile_file(std::string_view name) {
  return name.ends_with(".json") && name != kProfileSignaturesFile;
}

// The profile files of the folder, by the bytes of their names, so the
// order (and with it the "loaded" list and which of two profiles with one
// id wins) is the same on every machine.
std::expected<std::vector<std::string>, std::string> profile_file_names(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_profile_file(name)) names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// The accepted profiles, in file-name order; or the refusal, whose text is
// either an I/O error's own text (owner.pub) or an ExtraProfileError.
std::expected<std::vector<Profile>, std::string> checked_profiles(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = data_dir / kExchangesFolder;

  auto owner_pub = read_private_file(data_dir / kOwnerPubFile);
  if (!owner_pub) return std::unexpected(owner_pub.error().text());
  const std::string_view owner_hex = trim_white_space(*owner_pub);

  auto fail = [](Kind kind, std::string detail = {}) {
    return std::unexpected(refusal(kind, std::move(detail)).text());
  };

  auto signatures_text = read_private_file(folder / kProfileSignaturesFile);
  if (!signatures_text) return fail(Kind::NoSignatures);
  auto signatures = parse_json(*signatures_text);
  if (!signatures) return fail(Kind::Bad, signatures.error().text());

  // A member given twice cannot be read with certainty, so it counts as
  // not there (json_member).
  const Json* pubkey = json_member(*signatures, "pubkey");
  if (pubkey == nullptr || !pubkey->is_string() || trim_white_space(pubkey->as_string()) != owner_hex) {
    return fail(Kind::WrongKey);
  }
  const std::optional<Bytes> key = hex_decode(owner_hex);
  if (!key || key->size() != 32 || !ed25519::is_valid_public_key(*key)) return fail(Kind::WrongKey);

  auto names = profile_file_names(folder);
  if (!names) return fail(Kind::Bad, names.error());

  const Json* files = json_member(*signatures, "files");
  std::vector<Profile> kept;
  for (const std::string& name : *names) {
    auto bytes = read_private_file(folder / name);
    if (!bytes) return fail(Kind::Bad, bytes.error().text());

    const Json* signature_hex = files == nullptr ? nullptr : json_member(*files, name);
    std::optional<Bytes> signature;
    if (signature_hex != nullptr && signature_hex->is_string()) signature = hex_decode(signature_hex->as_string());
    if (!signature || signature->size() != 64) return fail(Kind::Unsigned, name);

    if (!ed25519::verify(*key, *signature, bytes_of(*bytes))) return fail(Kind::Changed, name);

    auto profile = profile_from_json_text(*bytes);
    if (!profile) return fail(Kind::Bad, name + ": " + profile.error().text());
    kept.push_back(std::move(*profile));
  }
  return kept;
}

// Start-up lines go to standard error and to korvad.log alike.
void say(const std::filesystem::path& data_dir, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  append_log_line(data_dir, line);
}

}  // namespace

std::string ExtraProfileError::text() const {
  auto with_detail = [this](std::string_view name) {
    std::string out(name);
    out += '(';
    append_debug_quoted(out, detail);
    out += ')';
    return out;
  };
  switch (kind) {
    case Kind::NoSignatures: return "NoSignatures";
    case Kind::Unsigned: return with_detail("Unsigned");
    case Kind::Changed: return with_detail("Changed");
    case Kind::WrongKey: return "WrongKey";
    case Kind::Bad: return with_detail("Bad");
  }
  return with_detail("Bad");
}

void load_extra_profiles(ProfileRegistry& registry, const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir / kExchangesFolder, ec)) return;

  auto profiles = checked_profiles(data_dir);
  if (!profiles) {
    say(data_dir, std::string(kRefusedPrefix) + profiles.error());
    return;
  }
  auto added = registry.add_extra_profiles(std::move(*profiles));
  if (!added) {
    say(data_dir, std::string(kRefusedPrefix) + refusal(Kind::Bad, added.error()).text());
    return;
  }
  // Ids come from the owner's files; they are quoted with escapes so the
  // line stays one line whatever they hold.
  std::string list = "[";
  for (std::size_t i = 0; i < added->size(); ++i) {
    if (i > 0) list += ", ";
    append_debug_quoted(list, (*added)[i]);
  }
  list += ']';
  say(data_dir, "korvad: extra exchange profiles loaded: " + list);
}

void load_extra_profiles(const std::filesystem::path& data_dir) { load_extra_profiles(profile_registry(), data_dir); }

}  // namespace korva
