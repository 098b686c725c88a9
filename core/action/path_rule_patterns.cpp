#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/action/path_class_parts.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/path_pattern_index.hpp"

// The rules of path classification as patterns, for words that hold
// wildcards: a pattern meets a rule when some path could match both.

namespace korva::path_parts {
namespace {

// The patterns of one row for comparison with words that hold wildcards: as
// written, without a leading "**/" (a relative path), and with "/**" added
// for a row whose contents count.
std::vector<std::string> rule_patterns(const PathRule& row) {
  std::vector<std::string> out = {std::string(row.pattern)};
  // As patterns, "**" is any text, so "/**/" would want two slashes where
  // the rows take none: the form without it is added.
  if (const std::size_t middle = row.pattern.find("/**/"); middle != std::string_view::npos) {
    out.push_back(std::string(row.pattern.substr(0, middle)) + std::string(row.pattern.substr(middle + 3)));
  }
  const std::size_t written = out.size();
  for (std::size_t k = 0; k < written; ++k) {
    if (out[k].starts_with("**/")) out.push_back(out[k].substr(3));
  }
  if (row.contents) {
    const std::size_t n = out.size();
    for (std::size_t k = 0; k < n; ++k) out.push_back(out[k] + "/**");
  }
  return out;
}

}  // namespace

// What /proc shows of a process (any process: the number, self, a variable
// or a wildcard) that gives away its secrets: the environment, the memory,
// and the files reached through its root, working folder or open files.
std::vector<PathPattern> proc_secret_patterns() {
  std::vector<PathPattern> out;
  for (const char* base : {"**/proc/*/", "**/proc/*/task/*/"}) {
    for (const char* tail : {"environ", "mem", "root/**", "cwd/**", "fd/**", "map_files/**"}) {
      out.emplace_back(std::string(base) + tail);
    }
  }
  return out;
}

const PathPatternIndex& proc_secret_rules() {
  static const PathPatternIndex rules(proc_secret_patterns());
  return rules;
}

// The secret folders of the list, as patterns for what lies inside them
// and for the folders themselves: a folder named as a whole is read as a
// whole by the commands that take one (grep -r, tar, cp -r).
const PathPatternIndex& secret_folder_rules() {
  static const PathPatternIndex rules([] {
    std::vector<PathPattern> out;
    for (const PathRule& row : secret_path_rules()) {
      if (!row.contents) continue;
      for (const std::string& p : rule_patterns(row)) out.emplace_back(p);
    }
    return out;
  }());
  return rules;
}

namespace {

struct PatternRule {
  PathPattern pattern;
  PathFacts facts;
};

// Rules with what each says of a path that meets it, looked up through an
// index of their patterns.
struct IndexedRules {
  explicit IndexedRules(std::vector<PatternRule> rules) : index([&] {
    std::vector<PathPattern> patterns;
    for (PatternRule& rule : rules) {
      patterns.push_back(std::move(rule.pattern));
      facts.push_back(rule.facts);
    }
    return patterns;
  }()) {}

  std::vector<PathFacts> facts;
  PathPatternIndex index;
};

std::vector<PatternRule> make_rules(std::initializer_list<std::string_view> texts, PathClass cls, bool secret) {
  std::vector<PatternRule> out;
  for (std::string_view t : texts) out.push_back({PathPattern(t), PathFacts{cls, secret}});
  return out;
}

// The rows of the secret list as patterns. A key file's name that ends in
// '*' (id_rsa*) is held against patterns as the name itself and its public
// half: "id_rsa*" would meet almost any pattern (*.txt).
std::vector<std::string> secret_rule_patterns(const PathRule& row) {
  std::vector<std::string> out;
  for (std::string p : rule_patterns(row)) {
    if (p.ends_with('*') && last_part(p).starts_with("id_")) {
      p.pop_back();
      out.push_back(p + ".pub");
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The folder and path rules of classify_key and both lists, as patterns
// over a whole key.
const IndexedRules& key_rules() {
  static const IndexedRules rules([] {
    // The program folders of the other platform ("halvion-korva",
    // "programs/halvion korva") are left out: a single '*' could stand for
    // them in any pattern, and here the running program's folder is one of
    // the own folders by its real path.
    std::vector<PatternRule> out = make_rules(
        {"**/halvion/korva", "**/halvion/korva/**", "**/.openclaw/openclaw.json", "**/.openclaw/state/**",
         "**/.openclaw/extensions/korva**", "**/.claude/settings*.json", "**/.claude/hooks", "**/.claude/hooks/**",
         "**/.claude"},
        PathClass::Protected, false);
    for (auto& r : make_rules({"**/.claude/agents/**", "**/.claude/commands/**", "**/.claude/skills/**",
                               "**/.claude/plugins/**", "**/.claude/**/claude.md"},
                              PathClass::Persistence, false)) {
      out.push_back(std::move(r));
    }
    for (const PathRule& row : persistence_path_rules()) {
      for (const std::string& p : rule_patterns(row)) {
        out.push_back({PathPattern(p), PathFacts{PathClass::Persistence, false}});
      }
    }
    for (const PathRule& row : secret_path_rules()) {
      for (const std::string& p : secret_rule_patterns(row)) {
        out.push_back({PathPattern(p), PathFacts{PathClass::OrdinaryFile, true}});
      }
    }
    for (PathPattern& p : proc_secret_patterns()) out.push_back({std::move(p), PathFacts{PathClass::OrdinaryFile, true}});
    return out;
  }());
  return rules;
}

// The rules of unresolved words, which are tested anywhere in the text.
const IndexedRules& unresolved_rules() {
  static const IndexedRules rules([] {
    std::vector<PatternRule> out =
        make_rules({"**.claude/**", "**halvion/korva", "**halvion/korva/**"}, PathClass::Protected, false);
    for (auto& r : make_rules({"~/bin/**", "$home/bin/**", "${home}/bin/**"}, PathClass::Persistence, false)) {
      out.push_back(std::move(r));
    }
    return out;
  }());
  return rules;
}

// The protected names, as patterns over the last part of a path.
const IndexedRules& name_rules() {
  static const IndexedRules rules(
      make_rules({"korva.yaml", "daemon.token", "connector.token", "owner.key", "bridge-key", "bridge-settings.json",
                  "bridge-state.json", ".claude.json"},
                 PathClass::Protected, false));
  return rules;
}

// The secret files of the list that are not folders.
const PathPatternIndex& secret_file_rules() {
  static const PathPatternIndex rules([] {
    std::vector<PathPattern> out;
    for (const PathRule& row : secret_path_rules()) {
      if (row.contents) continue;
      for (const std::string& p : secret_rule_patterns(row)) out.emplace_back(p);
    }
    return out;
  }());
  return rules;
}

// Adds what every rule the pattern meets says of it.
void add_met_facts(PathFacts& facts, const PathPattern& pattern, const IndexedRules& rules) {
  thread_local std::vector<std::size_t> met;
  rules.index.meeting(pattern, met);
  for (std::size_t k : met) add_found(facts, rules.facts[k]);
}

}  // namespace

// Tests a key that holds wildcards against the rules. `hide_dot`: a leading
// wildcard does not take a leading '.'.
void add_pattern_facts(PathFacts& facts, const ShellPathWord& key, bool resolved, PatternRules which, bool hide_dot,
                       const ScopeContext& context) {
  const PathPattern whole(key, PathPattern::Options{false, hide_dot});
  // The own folders as patterns (each folder and what lies inside it), made
  // again only when the folders changed.
  thread_local std::vector<std::string> own_seen;
  thread_local std::vector<PathPattern> own_patterns;
  if (const std::vector<std::string>& own = own_folder_keys_now(); own != own_seen || own_patterns.empty()) {
    own_seen = own;
    own_patterns.clear();
    for (const std::string& folder : own) {
      own_patterns.emplace_back(escape_pattern(folder));
      own_patterns.emplace_back(escape_pattern(folder) + "/**");
    }
  }
  for (const PathPattern& own : own_patterns) {
    if (patterns_meet(whole, own)) add_found(facts, PathFacts{PathClass::Protected, false});
  }
  if (which == PatternRules::OwnFolders) return;
  add_met_facts(facts, whole, key_rules());
  if (!resolved) add_met_facts(facts, whole, unresolved_rules());
  if (resolved && context.home && patterns_meet(whole, PathPattern(escape_pattern(*context.home) + "/bin/*"))) {
    add_found(facts, PathFacts{PathClass::Persistence, false});
  }
  const std::size_t slash = key.text.rfind('/');
  const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
  ShellPathWord name;
  name.text = key.text.substr(from);
  name.active.assign(key.active.begin() + static_cast<std::ptrdiff_t>(from), key.active.end());
  const PathPattern last(name, PathPattern::Options{false, hide_dot});
  add_met_facts(facts, last, name_rules());
}

// The pattern with every active bracket at the start of a name that can
// take a '.' ([.]ssh, [!x]aws) put as a literal '.'; none when there is no
// such bracket.
std::optional<ShellPathWord> leading_brackets_as_dots(const ShellPathWord& key) {
  ShellPathWord out;
  bool changed = false;
  const std::string& t = key.text;
  std::size_t i = 0;
  while (i < t.size()) {
    const bool part_start = i == 0 || t[i - 1] == '/';
    if (part_start && t[i] == '[' && i < key.active.size() && key.active[i]) {
      std::size_t j = i + 1;
      const bool negate = j < t.size() && (t[j] == '!' || t[j] == '^');
      if (negate) ++j;
      const std::size_t body = j;
      if (j < t.size() && t[j] == ']') ++j;
      j = t.find(']', j);
      if (j != std::string::npos) {
        const bool has_dot = t.find('.', body) < j;
        if (has_dot != negate) {
          out.text.push_back('.');
          out.active.push_back(false);
          changed = true;
          i = j + 1;
          continue;
        }
      }
    }
    out.text.push_back(t[i]);
    out.active.push_back(i < key.active.size() && key.active[i]);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Whether a pattern of names reaches secrets: it can stand for a secret
// folder or what lies in one, or for what /proc shows of a process, or its
// last part is aimed at a key file's name (only '?' and brackets, as in
// id_ed2551?). A last part with '*' (*.json) lists every kind of file and
// is not taken for a search for key files.
bool listing_reaches_secrets(const ShellPathWord& key) {
  const PathPattern whole(key, PathPattern::Options{false, true});
  if (secret_folder_rules().any_meets(whole) || proc_secret_rules().any_meets(whole)) return true;
  const std::size_t slash = key.text.rfind('/');
  const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
  if (key.text.find('*', from) != std::string::npos) return false;
  return secret_file_rules().any_meets(whole);
}

std::vector<const PathPatternIndex*> path_rule_indexes() {
  return {&key_rules().index, &unresolved_rules().index, &name_rules().index, &secret_folder_rules(),
          &proc_secret_rules(), &secret_file_rules()};
}

}  // namespace korva::path_parts
