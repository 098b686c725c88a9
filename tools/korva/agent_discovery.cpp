#include "tools/korva/agent_discovery.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "core/foundation/ascii_text.hpp"
#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "core/foundation/jsonc.hpp"
#include "tools/korva/mcp_wrap.hpp"
#include "tools/korva/settings_file.hpp"

namespace korva {
namespace {

constexpr std::string_view kOpenClawFile = ".openclaw/openclaw.json";

struct Prefix {
  std::string_view prefix;
  std::string_view kind;
  std::size_t min_rest;
  bool upper_alnum_only;  // AWS key ids: exactly 16 more of [A-Z0-9]
};

// Longer prefixes first: "sk-ant-" before "sk-".
constexpr std::array<Prefix, 21> kPrefixes = {{
    {"sk-ant-", "anthropic-key", 20, false},
    {"sk-proj-", "openai-key", 20, false},
    {"sk-svcacct-", "openai-key", 20, false},
    {"github_pat_", "github-token", 22, false},
    {"ghp_", "github-token", 30, false},
    {"gho_", "github-token", 30, false},
    {"ghu_", "github-token", 30, false},
    {"ghs_", "github-token", 30, false},
    {"ghr_", "github-token", 30, false},
    {"xoxb-", "slack-token", 10, false},
    {"xoxp-", "slack-token", 10, false},
    {"xoxa-", "slack-token", 10, false},
    {"xoxr-", "slack-token", 10, false},
    {"AKIA", "aws-access-key", 16, true},
    {"ASIA", "aws-access-key", 16, true},
    {"sk_live_", "stripe-key", 16, false},
    {"rk_live_", "stripe-key", 16, false},
    {"sk_test_", "stripe-key", 16, false},
    {"AIza", "google-api-key", 35, false},
    {"glpat-", "gitlab-token", 20, false},
    {"sk-", "api-key", 20, false},
}};

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string upper_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '_';
    }
  }
  return out;
}

double entropy_bits_per_char(std::string_view value) {
  std::array<std::size_t, 256> counts{};
  for (unsigned char c : value) ++counts[c];
  double bits = 0;
  for (std::size_t n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(value.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

// The kind a secret-sounding member name gives a high-entropy value.
std::string_view name_kind(std::string_view name) {
  const std::string upper = upper_name(name);
  if (upper == "AUTHORIZATION" || upper.ends_with("TOKEN")) return "token";
  if (upper.ends_with("SECRET") || upper.ends_with("PASSWORD") || upper.ends_with("PASSWD")) return "secret";
  if (upper.ends_with("KEY") || upper.find("API_KEY") != std::string::npos ||
      upper.find("APIKEY") != std::string::npos) {
    return "api-key";
  }
  return {};
}

struct Reader {
  ScanResult& result;

  void add_key(std::string_view name, std::string_view value, const std::filesystem::path& file) {
    const std::string kind = key_kind(name, value);
    if (kind.empty()) return;
    FoundKey key{std::string(name), kind, file.string(), sha256_hex(key_text(value)).substr(0, 8)};
    const bool known = std::any_of(result.keys.begin(), result.keys.end(), [&](const FoundKey& k) {
      return k.name == key.name && k.file == key.file && k.fingerprint == key.fingerprint;
    });
    if (!known) result.keys.push_back(std::move(key));
  }

  void string_members(const Json* object, const std::filesystem::path& file) {
    if (object == nullptr || !object->is_object()) return;
    for (const auto& [name, value] : object->as_object()) {
      if (value.is_string()) add_key(name, value.as_string(), file);
    }
  }

  // Every server's environment, headers and arguments.
  void servers(const Json* servers, const std::filesystem::path& file) {
    if (servers == nullptr || !servers->is_object()) return;
    for (const auto& [server, entry] : servers->as_object()) {
      if (!entry.is_object()) continue;
      string_members(entry.find("env"), file);
      string_members(entry.find("headers"), file);
      const Json* args = entry.find("args");
      if (args == nullptr || !args->is_array()) continue;
      const std::string name = server + " argument";
      for (const Json& arg : args->as_array()) {
        if (!arg.is_string()) continue;
        const std::string& text = arg.as_string();
        // "--token=ghp_…" gives its value under the option's name.
        const std::size_t eq = text.find('=');
        if (text.starts_with("--") && eq != std::string::npos) {
          add_key(text.substr(2, eq - 2), text.substr(eq + 1), file);
        } else {
          add_key(name, text, file);
        }
      }
    }
  }
};

// The JSON of a settings file, when it can be read with certainty.
std::optional<Json> read_json_file(const std::filesystem::path& path, bool jsonc = false) {
  auto target = resolve_settings_file(path);
  if (!target || !target->exists) return std::nullopt;
  auto bytes = read_settings_bytes(*target);
  if (!bytes) return std::nullopt;
  auto json = jsonc ? read_jsonc_settings(*bytes) : read_settings_json(*bytes);
  if (!json) return std::nullopt;
  return std::move(*json);
}

bool path_there(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool true_member(const Json& settings, std::string_view name) {
  const Json* v = settings.find(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// How one of Claude Code's settings files switches off the hooks of the
// user's settings, if it does. A file that is there but cannot be read with
// certainty may do so for all the tool can tell, and is reported as such.
std::optional<std::string> hooks_off_reason(const std::filesystem::path& path, bool managed) {
  if (!path_there(path)) return std::nullopt;
  auto target = resolve_settings_file(path);
  if (!target) return "it cannot be read (" + target.error() + ")";
  if (!target->exists) return std::nullopt;
  auto bytes = read_settings_bytes(*target);
  if (!bytes) return "it cannot be read (" + bytes.error() + ")";
  auto settings = read_settings_json(*bytes);
  if (!settings) return "it cannot be read (" + settings.error() + ")";
  if (true_member(*settings, "disableAllHooks")) return std::string("disableAllHooks");
  // Only the administrator's hooks run then; the user's, Korva's among them,
  // do not.
  if (managed && true_member(*settings, "allowManagedHooksOnly")) return std::string("allowManagedHooksOnly");
  return std::nullopt;
}

void check_hooks_file(FoundAgent& agent, const std::filesystem::path& path, bool managed, bool project) {
  if (auto reason = hooks_off_reason(path, managed)) agent.hooks_off.push_back(HooksOff{path.string(), *reason, project});
}

}  // namespace

std::string_view key_text(std::string_view value) {
  const std::string lower = ascii_lower(value.substr(0, 7));
  if (lower.starts_with("bearer ")) return value.substr(7);
  if (lower.starts_with("token ")) return value.substr(6);
  return value;
}

std::string key_kind(std::string_view name, std::string_view value) {
  const std::string_view v = key_text(value);
  if (v.empty() || v.size() > 4096) return {};
  // A reference to a variable or a file is not the key itself.
  if (v[0] == '$' || v.find("${") != std::string_view::npos) return {};
  for (const Prefix& p : kPrefixes) {
    if (!v.starts_with(p.prefix)) continue;
    const std::string_view rest = v.substr(p.prefix.size());
    if (p.upper_alnum_only) {
      const bool ok = rest.size() == p.min_rest && std::all_of(rest.begin(), rest.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                      });
      if (ok) return std::string(p.kind);
      continue;
    }
    if (rest.size() >= p.min_rest && std::all_of(rest.begin(), rest.end(), is_token_byte)) return std::string(p.kind);
  }
  const std::string_view kind = name_kind(name);
  if (kind.empty() || v.size() < 16) return {};
  if (std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
    return {};
  }
  const std::string low = ascii_lower(v);
  for (std::string_view placeholder : {"your", "xxxx", "changeme", "example", "placeholder", "<", ">", "replace"}) {
    if (low.find(placeholder) != std::string::npos) return {};
  }
  if (entropy_bits_per_char(v) < 3.3) return {};
  return std::string(kind);
}

std::uint64_t count_servers(const Json* servers) {
  if (servers == nullptr || !servers->is_object()) return 0;
  return servers->as_object().size();
}

std::string hooks_off_line(const HooksOff& off) {
  const bool known = off.reason == "disableAllHooks" || off.reason == "allowManagedHooksOnly";
  std::string line = off.file + (known ? " turns Korva's hooks off (" + off.reason + ")" : ": " + off.reason +
                                                                                    ", so it may turn Korva's hooks off");
  if (off.project) line += "; it belongs to the project, so Korva does not change it";
  return line;
}

ScanResult scan_agents(const std::filesystem::path& home, const std::filesystem::path& managed_settings) {
  ScanResult result;
  Reader reader{result};

  // Claude Code: its settings file for the hooks, its state file for the
  // MCP servers (the user's and each project's).
  const std::filesystem::path claude_settings = home / kClaudeSettingsFile;
  const std::filesystem::path claude_state = home / kClaudeStateFile;
  if (path_there(home / ".claude") || path_there(claude_state)) {
    FoundAgent agent;
    agent.id = "claude-code";
    agent.client = "claude-code";
    agent.kind = AgentKind::ClaudeCode;
    agent.config = claude_settings.string();
    agent.name_en = agent_label(agent.id).name_en;
    if (const auto settings = read_json_file(claude_settings)) {
      agent.is_protected = claude_hooks_present(*settings);
      if (agent.is_protected) {
        if (auto fault = claude_hooks_fault(*settings)) {
          agent.needs_update = std::move(*fault);
          agent.is_protected = false;
        }
      }
      reader.string_members(settings->find("env"), claude_settings);
    }
    check_hooks_file(agent, claude_settings, false, false);
    check_hooks_file(agent, home / kClaudeLocalSettingsFile, false, false);
    if (!managed_settings.empty()) check_hooks_file(agent, managed_settings, true, false);
    if (const auto state = read_json_file(claude_state)) {
      agent.server_files.push_back(claude_state);
      const Json* user = state->find("mcpServers");
      agent.servers += count_servers(user);
      reader.servers(user, claude_state);
      if (const Json* projects = state->find("projects"); projects && projects->is_object()) {
        for (const auto& [project, entry] : projects->as_object()) {
          // Claude Code reads a project's own settings when it runs there;
          // a cloned repository may ship them.
          const std::filesystem::path folder = project;
          if (folder.is_absolute()) {
            check_hooks_file(agent, folder / ".claude/settings.json", false, true);
            check_hooks_file(agent, folder / ".claude/settings.local.json", false, true);
          }
          if (!entry.is_object()) continue;
          const Json* servers = entry.find("mcpServers");
          agent.servers += count_servers(servers);
          reader.servers(servers, claude_state);
        }
      }
    }
    if (!agent.hooks_off.empty()) agent.is_protected = false;
    result.found.push_back(std::move(agent));
  }

  if (path_there(home / kOpenClawFile)) {
    FoundAgent agent;
    agent.id = "openclaw";
    agent.client = "openclaw";
    agent.kind = AgentKind::OpenClaw;
    agent.config = (home / kOpenClawFile).string();
    agent.name_en = agent_label(agent.id).name_en;
    result.found.push_back(std::move(agent));
  }

  for (const McpClientRow& row : mcp_client_rows()) {
    const std::filesystem::path file = home / row.file;
    if (!path_there(file)) continue;
    FoundAgent agent;
    agent.id = "mcp:" + std::string(row.client);
    agent.client = std::string(row.client);
    agent.kind = AgentKind::McpClient;
    agent.config = file.string();
    agent.name_en = agent_label(agent.id).name_en;
    agent.server_files.push_back(file);
    if (const auto json = read_json_file(file, row.jsonc)) {
      const Json* servers = json->find(row.member);
      agent.servers = count_servers(servers);
      agent.is_protected = mcp_servers_guarded(servers);
      agent.partly = mcp_servers_partly_guarded(servers);
      reader.servers(servers, file);
    }
    result.found.push_back(std::move(agent));
  }
  return result;
}

Json scan_result_json(const ScanResult& result) {
  Json::Array found;
  for (const FoundAgent& a : result.found) {
    Json::Object item{{"config", Json(a.config)}};
    if (!a.hooks_off.empty()) {
      Json::Array off;
      for (const HooksOff& h : a.hooks_off) {
        off.push_back(Json(Json::Object{
            {"file", Json(h.file)}, {"project", Json(h.project)}, {"reason", Json(h.reason)}}));
      }
      item.emplace_back("hooks_off", Json(std::move(off)));
    }
    item.emplace_back("id", Json(a.id));
    item.emplace_back("name_en", Json(a.name_en));
    if (!a.needs_update.empty()) item.emplace_back("needs_update", Json(a.needs_update));
    if (a.partly) item.emplace_back("partly_covered", Json(true));
    item.emplace_back("protected", Json(a.is_protected));
    item.emplace_back("servers", Json(a.servers));
    found.push_back(Json(std::move(item)));
  }
  Json::Array keys;
  for (const FoundKey& k : result.keys) {
    keys.push_back(Json(Json::Object{
        {"file", Json(k.file)},
        {"fingerprint", Json(k.fingerprint)},
        {"kind", Json(k.kind)},
        {"name", Json(k.name)},
    }));
  }
  return Json(Json::Object{{"found", Json(std::move(found))}, {"keys", Json(std::move(keys))}});
}

}  // namespace korva
