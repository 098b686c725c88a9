#include "core/engine/decide_scripts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/action/agent_files.hpp"
#include "core/action/shell/words.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/file_cache.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::string_view kRootsFile = "roots.json";
constexpr std::string_view kScriptService = "agent-script";

// The person's project folders as they listed them. The list is taken whole
// or not at all: a file that is damaged anywhere is not half-trusted.
std::vector<std::string> read_roots(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (!text) return {};
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> roots;
  for (const Json& item : value->as_array()) {
    if (!item.is_string()) return {};
    roots.push_back(path_key(item.as_string()));
  }
  return roots;
}

// Every decision needs the list; the file (mostly missing) is read again
// only once it changed on disk or appeared. The file's path is made again
// only for another data folder.
std::vector<std::string> listed_roots(const std::filesystem::path& data_dir) {
  static FileCache<std::vector<std::string>> cache;
  thread_local std::string last_dir;
  thread_local std::filesystem::path roots_file;
  if (roots_file.empty() || data_dir.native() != last_dir) {
    last_dir = data_dir.native();
    roots_file = data_dir / kRootsFile;
  }
  return cache.get(roots_file, read_roots);
}

// The comparison form of a folder that mostly stays the same from one
// decision to the next (the home folder, the folder the agent works in):
// the last one made on this thread is kept.
class LastPathKey {
 public:
  const std::string& of(std::string_view folder) {
    if (!made_ || folder != folder_) {
      folder_ = folder;
      key_ = path_key(folder);
      made_ = true;
    }
    return key_;
  }

 private:
  bool made_ = false;
  std::string folder_;
  std::string key_;
};

}  // namespace

ScopeContext decision_scope(const Engine& engine, std::string_view tool_name, const Json& tool_input,
                            std::string_view cwd, const std::optional<std::string>& project_root) {
  return decision_scope(engine, decision_folder(tool_name, tool_input, cwd), project_root);
}

ScopeContext decision_scope(const Engine& engine, const ToolCall& call) {
  return decision_scope(engine, call.folder, call.context.project_root);
}

ScopeContext decision_scope(const Engine& engine, const FolderVerdict& folder,
                            const std::optional<std::string>& project_root) {
  ScopeContext context;
  if (engine.data_dir) {
    context.roots = listed_roots(*engine.data_dir);
  } else {
    for (const std::string& root : engine.fallback_roots) context.roots.push_back(path_key(root));
  }
  if (project_root) context.roots.push_back(path_key(*project_root));

  std::optional<std::string> home = agent_home_folder();
  if (home) {
    thread_local LastPathKey home_key;
    context.home = home_key.of(*home);
    context.home_folder = std::move(home);
  }

  // Paths are judged from the folder the command really runs in; when its
  // cd steps cannot be followed there is no working folder to judge from.
  if (!folder.elsewhere && !folder.run_folder.empty()) {
    thread_local LastPathKey cwd_key;
    context.cwd = cwd_key.of(folder.run_folder);
    context.cwd_folder = folder.run_folder;
  }
  return context;
}

void rewrite_for_scripts(Request& request, const ScriptFindings& findings) {
  if (findings.notes.empty()) return;
  if (request.action != ActionKind::Read && request.action != ActionKind::Write) return;
  // A command that also writes a file outside the projects ("files") runs
  // the script all the same.
  if (request.service != "shell" && request.service != "unreadable-command" && request.service != "project-files" &&
      request.service != "files") {
    return;
  }
  // The scope names the exact version, so a rule or an answer about it
  // covers that version and no other.
  const ScriptNote& first = findings.notes.front();
  request.action = ActionKind::Write;
  request.service = std::string(kScriptService);
  request.scope = "script:" + first.key + "#" + first.sha256;
}

void apply_script_rules(RuleVerdict& verdict, const ScriptFindings& findings, const Request& request) {
  RuleOutcomeKind& kind = verdict.outcome.kind;
  if (!findings.refused.empty() && kind != RuleOutcomeKind::Deny) {
    kind = RuleOutcomeKind::Deny;
    verdict.tier = Tier::Never;
    verdict.reason = Reason::AgentWrittenScript;
    verdict.locked_values.clear();
    verdict.rule_id.reset();
    verdict.consume_once.reset();
  }
  const bool waits = kind == RuleOutcomeKind::Ask || kind == RuleOutcomeKind::Park;
  if (request.service == kScriptService) {
    // A rule that allows writing in general never lets an agent run what
    // it wrote itself: the person sees the script first.
    if (kind == RuleOutcomeKind::Allow && verdict.reason == Reason::RuleAllow) {
      kind = RuleOutcomeKind::Ask;
      verdict.reason = Reason::RuleAsk;
      verdict.rule_id.reset();
    }
    const bool waits_now = kind == RuleOutcomeKind::Ask || kind == RuleOutcomeKind::Park;
    if (waits_now && (verdict.reason == Reason::NoRule || verdict.reason == Reason::RuleAsk)) {
      verdict.reason = Reason::AgentWrittenScript;
    }
  } else if (request.service == "unreadable-command") {
    if (waits && verdict.reason == Reason::RuleAsk) verdict.reason = Reason::UnreadableCommand;
  }
}

void record_decision_writes(Engine& engine, const CallContext& context, std::string_view tool_name,
                            const Json& tool_input, std::string_view cwd, std::int64_t now,
                            const CommandWrites* writes) {
  const std::optional<std::string_view> root =
      context.project_root ? std::optional<std::string_view>(*context.project_root) : std::nullopt;
  record_written_files(engine.agent_files, tool_name, tool_input, context.agent, known_working_folder(cwd), root,
                       now, engine.data_dir, writes);
}

void record_decision_writes(Engine& engine, const ToolCall& call, std::int64_t now) {
  record_decision_writes(engine, call.context, call.tool_name, call.tool_input, call.cwd, now,
                         call.writes ? &*call.writes : nullptr);
}

}  // namespace korva
