/*
 * Turns the text of agents.json into records and back, combines that list with the installation
 * manifests to find the covered agents, and maps ids and dial codes to display text. A load runs
 * from load_agent_registry through its cache to agent_registry_from_text, parse_agent_registry and
 * the two record readers. An error at any depth travels back up until parse_agent_registry turns
 * it into nullopt. covered_agent_ids joins the two sources by id. The cache is the only state kept
 * between calls.
 */
#include "core/action/agent_registry.hpp"

#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>

#include "core/foundation/file_cache.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// The order of the entries is part of the format: a record may also be written as a plain array,
// and its values are then taken by position. A record without `announced` keeps the false that Rec
// starts with, while a missing entry of the other three fails the whole record.
ReadResult<Rec> read_rec(const Json& v) {
  Rec out;
  if (auto err = read_record(v, "struct Rec",
                             {
                                 required("id", out.id, read_string),
                                 required("token_sha256", out.token_sha256, read_string),
                                 required("made", out.made, read_i64),
                                 defaulted("announced", out.announced, read_bool),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Registry> read_registry(const Json& v) {
  Registry out;
  // Fixes the element type and reader, so that a list can be passed where required() expects a
  // reader of one argument.
  auto read_agents = [](const Json& x) { return read_list<Rec>(x, read_rec); };
  if (auto err = read_record(v, "struct Registry", {required("agents", out.agents, read_agents)})) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

// The text with its first character upper-cased by the full mapping (one
// character may become several, as "ß" becomes "SS"); the rest is kept as
// it is. Bytes that do not start a valid character are left alone.
std::string upper_first(std::string_view text) {
  // U8_NEXT reads a byte before it looks at the length, so empty text has to leave here.
  if (text.empty()) return std::string();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // No UTF-8 character is longer than four bytes, so the cut loses nothing and the length fits the
  // 32-bit type ICU takes.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 4));
  std::int32_t end = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, end, length, c);
  // U8_NEXT reports an ill-formed sequence as a negative value.
  if (c < 0) return std::string(text);

  // Two UTF-16 units hold any code point, as one unit or a surrogate pair. The macro below does
  // not check the bounds, so the array must not shrink.
  std::array<UChar, 2> wide{};
  std::int32_t wide_len = 0;
  U16_APPEND_UNSAFE(wide.data(), wide_len, c);
  std::array<UChar, 8> upper{};
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules. A null pointer would select the default locale
  // of the machine, and under Turkish rules "i" would not become "I".
  const std::int32_t upper_len =
      u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()), wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  std::array<char, 32> utf8{};
  std::int32_t utf8_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_len, upper.data(), upper_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(utf8.data(), static_cast<std::size_t>(utf8_len));
  // `end` counts the bytes the first character took in the input, not in the result: for "ßad" it
  // is 2, and "SS" is followed by "ad".
  out.append(text.substr(static_cast<std::size_t>(end)));
  return out;
}

struct FixedLabel {
  std::string_view id;
  std::string_view icon;
  std::string_view name_en;
  std::string_view name_ro;
};

// Ids here carry their "mcp:" prefix and are compared whole, so plain "cursor" misses "mcp:cursor"
// and gets the general label.
constexpr FixedLabel kFixedLabels[] = {
    {"claude-code", "\u2318", "Your coding helper (Claude Code)", "Ajutorul t\u0103u de programare (Claude Code)"},
    {"openclaw", "\U0001F99E", "Your OpenClaw assistant", "Asistentul t\u0103u OpenClaw"},
    {"mcp:claude-desktop", "\u25D0", "Claude on your desktop", "Claude pe computerul t\u0103u"},
    {"mcp:cursor", "\u2325", "Your Cursor assistant", "Asistentul t\u0103u din Cursor"},
    {"mcp:vscode", "\u25E7", "Your VS Code assistant", "Asistentul t\u0103u din VS Code"},
};

constexpr std::string_view kOtherAgentIcon = "\u25C7";

}  // namespace

std::filesystem::path agents_json_path(const std::filesystem::path& data_dir) {
  return data_dir / "agents.json";
}

std::filesystem::path agents_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "agents.json.lock";
}

// An empty list and a failure stay apart here: {"agents": []} gives an empty vector, {} gives
// nullopt because the required member is missing.
std::optional<std::vector<Rec>> parse_agent_registry(std::string_view text) {
  auto registry = read_from_text<Registry>(text, read_registry);
  if (!registry) return std::nullopt;
  return std::move(registry->agents);
}

std::vector<Rec> agent_registry_from_text(std::string_view text) {
  return parse_agent_registry(text).value_or(std::vector<Rec>{});
}

std::vector<Rec> load_agent_registry(const std::filesystem::path& data_dir) {
  // Every request with an agent token looks the token up here; the file is
  // read and parsed again only once it changed on disk.
  static FileCache<std::vector<Rec>> cache;
  // The loader runs only when the cache needs a fresh value. A file that cannot be read and one
  // that does not parse both end as an empty list, so callers cannot tell the two apart.
  return cache.get(agents_json_path(data_dir), [](const std::filesystem::path& path) {
    auto text = read_private_file(path);
    if (!text) return std::vector<Rec>{};
    return agent_registry_from_text(*text);
  });
}

// The keys must match those in read_rec, and `announced` is written even when false, so that the
// text reads back as equal records.
std::string agent_registry_text(const std::vector<Rec>& agents) {
  Json list = Json::array();
  for (const Rec& rec : agents) {
    Json row = Json::object();
    row.set("id", rec.id);
    row.set("token_sha256", rec.token_sha256);
    row.set("made", rec.made);
    row.set("announced", rec.announced);
    list.push_back(std::move(row));
  }
  Json registry = Json::object();
  registry.set("agents", std::move(list));
  return json_pretty(registry);
}

std::vector<InstallationSeen> read_installation_manifests(const std::filesystem::path& data_dir) {
  std::vector<InstallationSeen> out;
  if (data_dir.empty()) return out;
  std::error_code ec;
  // The error_code form makes a missing backups folder an empty result instead of an exception.
  std::filesystem::directory_iterator it(data_dir / "backups", ec);
  if (ec) return out;
  // A range-for would advance with the throwing operator. With increment(ec), an error midway ends
  // the walk and keeps what was gathered so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto text = read_private_file(it->path() / "manifest.json");
    if (!text) continue;
    auto manifest = parse_json(*text);
    if (!manifest) continue;
    InstallationSeen seen;
    seen.client = "claude-code";
    const Json* kind = manifest->find("kind");
    if (kind != nullptr && kind->is_string()) {
      if (kind->as_string() == "openclaw") {
        seen.client = "openclaw";
      } else if (kind->as_string() == "mcp") {
        const Json* client = manifest->find("client");
        seen.client = "mcp:" + (client != nullptr && client->is_string() ? client->as_string() : std::string("unknown"));
      }
    }
    const Json* fail_open = manifest->find("fail_open");
    seen.fail_open = fail_open != nullptr && fail_open->is_bool() && fail_open->as_bool();
    // A list that cannot be read says nothing for certain: the hooks may be
    // off, so the agent is not counted as covered.
    const Json* off = manifest->find("hooks_off");
    // An absent member or [] gives false; ["a"], null or true gives true.
    seen.hooks_off = off != nullptr && !(off->is_array() && off->as_array().empty());
    out.push_back(std::move(seen));
  }
  return out;
}

std::vector<std::string> covered_agent_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> off;
  for (const InstallationSeen& seen : read_installation_manifests(data_dir)) {
    // One installation with its hooks off is enough to drop the id, even when another installation
    // of the same agent has them on.
    if (!seen.hooks_off) continue;
    // The registry knows an MCP client by its name alone.
    std::string_view id = seen.client;
    if (id.starts_with("mcp:")) id.remove_prefix(4);
    off.emplace_back(id);
  }
  std::vector<std::string> ids;
  // The list is returned by value, so moving the ids out leaves the cached records whole.
  for (Rec& rec : load_agent_registry(data_dir)) {
    if (std::find(off.begin(), off.end(), rec.id) == off.end()) ids.push_back(std::move(rec.id));
  }
  std::sort(ids.begin(), ids.end());
  // std::unique removes only neighbouring duplicates and therefore relies on the sort before it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

AgentLabel agent_label(std::string_view agent_id) {
  for (const FixedLabel& fixed : kFixedLabels) {
    if (fixed.id == agent_id) {
      return AgentLabel{std::string(agent_id), std::string(fixed.name_en), std::string(fixed.name_ro),
                        std::string(fixed.icon)};
    }
  }
  // The prefix is dropped for the name only: "mcp:my-tool" keeps its full id in the label and is
  // shown as "My-tool".
  std::string_view rest = agent_id;
  if (rest.starts_with("mcp:")) rest.remove_prefix(4);
  const std::string name = upper_first(rest);
  return AgentLabel{std::string(agent_id), "An assistant (" + name + ")", "Un asistent (" + name + ")",
                    std::string(kOtherAgentIcon)};
}

// The views point at string literals and stay valid for the whole run.
std::string_view dial_name(std::uint8_t dial) {
  switch (dial) {
    case 0:
      return "watch";
    case 1:
      return "draft";
    case 2:
      return "do_with_undo";
    case 3:
      return "autopilot_within_budget";
    default:
      return "";
  }
}

}  // namespace korva
