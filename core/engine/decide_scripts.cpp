#include "core/engine/decide_scripts.hpp"

#include <cstdlib>

#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"

namespace korva {
namespace {

std::optional<std::string> home_key() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (const char* v = std::getenv(name); v && *v && is_valid_utf8(v)) return path_key(v);
  }
  return std::nullopt;
}

}  // namespace

ScopeContext decision_scope(const Engine& engine, std::string_view, const Json&, std::string_view cwd) {
  ScopeContext context;
  if (engine.project_root) context.roots.push_back(*engine.project_root);
  for (const std::string& root : engine.fallback_roots) context.roots.push_back(path_key(root));
  context.home = home_key();
  if (!cwd.empty()) context.cwd = path_key(cwd);
  return context;
}

ScriptFindings find_scripts(const Engine&, std::string_view, const Json&, std::string_view) { return {}; }

void rewrite_for_scripts(Request&, const ScriptFindings&) {}

void apply_script_rules(RuleVerdict&, const ScriptFindings&, const Request&) {}

std::string shown_cwd_text(std::string_view, const Json&, std::string_view cwd) { return std::string(cwd); }

void record_decision_writes(Engine&, std::string_view, const Json&, std::string_view, std::int64_t) {}

}  // namespace korva
