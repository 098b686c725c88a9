#include "core/action/path_class.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "core/foundation/lower_case.hpp"
#include "core/action/path_class_parts.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/path_probes.hpp"
#include "core/action/plain_search.hpp"
#include "core/action/secret_signs.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/own_places.hpp"

// Sorting one path word: its class by its text, by the form the shell reads,
// by the rules as patterns and by what the file system says. The lists and
// their matching, the rules as patterns, the file-system walk and /proc
// each have a file of their own (see path_class_parts.hpp).

namespace korva {

using namespace path_parts;

namespace {

using text::contains;
using text::strip_quotes;

// Whether a path names this system's program or data folder by its usual
// place: "halvion/korva", "halvion-korva" or "programs/halvion korva" as
// whole parts, the last followed by nothing or a '/' (so a file beside the
// folder whose name begins the same way is not one of them). With
// `after_slash` the run must also start a part.
bool names_own_place(std::string_view t, bool after_slash) {
  // Every run ends in "korva": the text is searched for that once, and the
  // runs are compared backwards from each place it is found.
  constexpr std::string_view kEnd = "korva";
  for (std::size_t k = t.find(kEnd); k != std::string_view::npos; k = t.find(kEnd, k + 1)) {
    const std::size_t end = k + kEnd.size();
    if (end != t.size() && t[end] != '/') continue;
    const std::string_view before = t.substr(0, k);
    for (std::string_view lead : {std::string_view("halvion/"), std::string_view("halvion-"),
                                  std::string_view("programs/halvion ")}) {
      if (!before.ends_with(lead)) continue;
      const std::size_t at = k - lead.size();
      if (!after_slash || at == 0 || t[at - 1] == '/') return true;
    }
  }
  return false;
}

// A part such as progra~1 or docume~2.txt: up to the first '.', one to six
// characters, '~' and ASCII digits.
bool is_short_name(std::string_view part) {
  const std::string_view stem = part.substr(0, part.find('.'));
  const std::size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 >= stem.size()) return false;
  for (std::size_t i = tilde + 1; i < stem.size(); ++i) {
    if (stem[i] < '0' || stem[i] > '9') return false;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < tilde; ++i) {
    if ((static_cast<unsigned char>(stem[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars >= 1 && chars <= 6;
}

bool has_short_name(std::string_view key) {
  std::size_t i = 0;
  while (i <= key.size()) {
    std::size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (is_short_name(key.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

// The path key of a lower-cased word, put into `key`: ~ and the working
// folder put in, "." and ".." worked out. False when the word cannot be
// placed by its text (a variable, or a folder the context does not know).
bool resolve_word(std::string_view t, const ScopeContext& context, ShortText& key) {
  static constexpr ByteSet kBuilt("$%`");
  if (t.empty() || kBuilt.any_in(t)) return false;
  ShortText expanded;
  if (t == "~" || t.starts_with("~/")) {
    if (!context.home) return false;
    expanded.append(*context.home);
    expanded.append(t.substr(1));
    t = expanded.view();
  }
  if (!t.starts_with('/') && !second_char_is_colon(t)) {
    if (!context.cwd) return false;
    key.append(*context.cwd);
    key.push_back('/');
  }
  key.append(t);
  normalize_parts_in_place(key);
  return true;
}

// A program in the person's own ~/bin runs whenever its name is typed.
bool in_home_bin(std::string_view key, const ScopeContext& context) {
  if (!context.home) return false;
  // Within home + "/bin", compared in place rather than built as a text.
  const std::string_view home = *context.home;
  const std::size_t bin = home.size() + 4;
  return key.size() > bin && key.starts_with(home) && key.substr(home.size(), 4) == "/bin" && key[bin] == '/';
}

PathClass classify_unresolved(std::string_view t) {
  const std::string_view name = last_part(t);
  if (contains(t, ".claude/") || names_own_place(t, false) || name == "daemon.token" || name == "connector.token" ||
      is_protected_file_name(name)) {
    return PathClass::Protected;
  }
  if (is_persistence_path(t) || contains(t, "$profile") || t.starts_with("~/bin/") || t.starts_with("$home/bin/") ||
      t.starts_with("${home}/bin/")) {
    return PathClass::Persistence;
  }
  return PathClass::OrdinaryFile;
}

// Whether some part of the text starts with '.'.
bool has_part_starting_with_dot(std::string_view t) {
  for (std::size_t at = t.find('.'); at != std::string_view::npos; at = t.find('.', at + 1)) {
    if (at == 0 || t[at - 1] == '/') return true;
  }
  return false;
}

// `own` is this system's own folders as path keys.
PathClass classify_key(std::string_view key, const ScopeContext& context, std::span<const std::string> own) {
  const std::string_view name = last_part(key);
  if (names_own_place(key, true) || name == "korva.yaml" || name == "daemon.token" || name == "connector.token" || name == "owner.key" ||
      is_protected_file_name(name)) {
    return PathClass::Protected;
  }
  for (const std::string& folder : own) {
    if (is_within(key, folder)) return PathClass::Protected;
  }
  // The agents' folders below all start with a dot: a key with no part
  // that does meets none of them.
  const bool dot_part = has_part_starting_with_dot(key);
  if (dot_part && (key.ends_with("/.openclaw/openclaw.json") || contains(key, "/.openclaw/state/") ||
                   contains(key, "/.openclaw/extensions/korva") || name == ".claude.json")) {
    return PathClass::Protected;
  }
  if (dot_part && (contains(key, "/.claude/") || key.starts_with(".claude/") || name == ".claude")) {
    std::string_view sub;
    if (const std::size_t at = key.find("/.claude/"); at != std::string_view::npos) {
      sub = key.substr(at + 9);
      sub = sub.substr(0, sub.find('/'));
    }
    if ((name.starts_with("settings") && name.ends_with(".json")) || sub == "hooks" || name == ".claude") {
      if (context.home && is_within(key, *context.home + "/.claude")) return PathClass::Protected;
      if (in_project(key, context.roots)) return PathClass::Protected;
      // Without known projects a settings file cannot be placed, so it is
      // treated as the agent's own configuration.
      return context.roots.empty() ? PathClass::Protected : PathClass::Persistence;
    }
    if (name == "claude.md" || sub == "agents" || sub == "commands" || sub == "skills" || sub == "plugins") {
      return PathClass::Persistence;
    }
    if (sub == "projects") return PathClass::ProjectFile;
    return in_project(key, context.roots) ? PathClass::ProjectFile : PathClass::OrdinaryFile;
  }
  if (is_persistence_path(key) || in_home_bin(key, context)) {
    return PathClass::Persistence;
  }
  return in_project(key, context.roots) ? PathClass::ProjectFile : PathClass::OrdinaryFile;
}

// The kinds of question TextAnswers keeps for a PathLookups.
enum AnswerKind : std::uint8_t {
  kFactsAsShellWord = 0,  // path_facts, by the word's use
  kFactsAsFilePath = 1,
  kFactsAsNamePattern = 2,
  kWrittenFacts = 3,  // written_path_facts of a word
  kKeyClass = 4,      // classify_key of a path key
  kKeySecret = 5,     // is_secret_file of a path key
};

std::uint8_t packed(const PathFacts& facts) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(facts.cls) | (facts.secret ? 0x10U : 0U));
}

PathFacts unpacked(std::uint8_t answer) {
  return PathFacts{static_cast<PathClass>(answer & 0x0FU), (answer & 0x10U) != 0};
}

bool key_secret(std::string_view key, PathLookups& lookups) {
  if (const std::optional<std::uint8_t> known = lookups.known.find(kKeySecret, key)) return *known != 0;
  const bool secret = is_secret_file(key);
  lookups.known.put(kKeySecret, key, secret ? 1 : 0);
  return secret;
}

// The class of the word as written, by its text alone.
PathClass written_class(std::string_view word, const ScopeContext& context, PathLookups* lookups) {
  const std::string_view trimmed = trim_white_space(word);
  ShortText t;
  append_lower_case_forward(t, strip_quotes(trimmed));
  ShortText key;
  if (!resolve_word(t.view(), context, key)) return classify_unresolved(t.view());
  // Short names (PROGRA~1) would have to be expanded through the file
  // system to be compared; this platform has none to expand them to, so a
  // path that uses one cannot be placed and is treated as protected.
  const bool names_a_folder = trimmed.find('/') != std::string_view::npos ||
                              trimmed.find('\\') != std::string_view::npos || second_char_is_colon(trimmed);
  if (names_a_folder && has_short_name(key.view())) return PathClass::Protected;
  return key_class(key.view(), context, lookups);
}

PathFacts written_facts(std::string_view word, const ScopeContext& context, PathLookups* lookups) {
  return PathFacts{written_class(word, context, lookups), is_secret_file(strip_quotes(trim_white_space(word)))};
}

void add_key(PathFacts& facts, std::string_view real_path, const ScopeContext& context, PathLookups& lookups) {
  const std::string key = path_key(real_path);
  add_found(facts, PathFacts{key_class(key, context, &lookups), key_secret(key, lookups)});
  if (git_setup_path(std::string(real_path), lookups)) add_found(facts, PathFacts{PathClass::Persistence, false});
}

ShellPathWord joined(std::string_view folder, const ShellPathWord& rest) {
  ShellPathWord out = literal_word(folder);
  out.text.push_back('/');
  out.active.push_back(false);
  out.text += rest.text;
  out.active.insert(out.active.end(), rest.active.begin(), rest.active.end());
  return out;
}

// The word with a leading ~, $HOME or ${HOME} replaced by the folder; none
// when it starts with none of them.
std::optional<ShellPathWord> with_home(const ShellPathWord& w, std::string_view home) {
  const std::string& t = w.text;
  std::size_t n = 0;
  for (std::string_view lead : {"${HOME}", "$HOME", "~"}) {
    if (t.starts_with(lead) && (t.size() == lead.size() || t[lead.size()] == '/')) {
      n = lead.size();
      break;
    }
  }
  if (n == 0) return std::nullopt;
  ShellPathWord rest;
  rest.text = t.substr(n);
  rest.active.assign(w.active.begin() + static_cast<std::ptrdiff_t>(n), w.active.end());
  if (!rest.text.empty()) {
    rest.text.erase(0, 1);  // the '/' that joined() puts back
    rest.active.erase(rest.active.begin());
  }
  std::string folder(home);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return joined(folder, rest);
}

// The comparison form of a word that may hold wildcards: '\' as '/', the
// ordinary characters lower-cased, the wildcards left as they are.
ShellPathWord key_form(const ShellPathWord& w) {
  ShellPathWord out;
  std::size_t i = 0;
  while (i < w.text.size()) {
    if (w.active[i]) {
      out.text.push_back(w.text[i]);
      out.active.push_back(true);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < w.text.size() && !w.active[j]) ++j;
    const std::string lowered = lower_case_forward(std::string_view(w.text).substr(i, j - i));
    out.text += lowered;
    out.active.resize(out.text.size(), false);
    i = j;
  }
  return out;
}

// normalize_parts for a word with wildcards: "." and empty parts dropped,
// a plain ".." taking the part before it away.
ShellPathWord normalize_word(const ShellPathWord& w) {
  std::vector<WordPart> kept;
  for (WordPart& part : word_parts(w)) {
    if (!part.wild && part.word.text == ".") continue;
    if (!part.wild && part.word.text == "..") {
      if (kept.empty() || (kept.size() == 1 && kept.front().word.text.ends_with(':'))) continue;
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  ShellPathWord out;
  if (w.text.starts_with('/')) {
    out.text.push_back('/');
    out.active.push_back(false);
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) {
      out.text.push_back('/');
      out.active.push_back(false);
    }
    out.text += kept[k].word.text;
    out.active.insert(out.active.end(), kept[k].word.active.begin(), kept[k].word.active.end());
  }
  return out;
}

bool names_a_url(std::string_view text) { return contains(text, "://"); }

// How many different patterns through links one word is followed into.
constexpr std::size_t kMaxLinkPatterns = 16;

// The word as the shell (or the tool) reads it.
ShellPathWord word_as_read(std::string_view trimmed, std::string_view stripped, PathUse use) {
  if (use == PathUse::ShellWord) return read_shell_path_word(trimmed);
  if (use == PathUse::NamePattern) return pattern_word(stripped);
  return literal_word(stripped);
}

// The comparison form of a word as read, and how it was reached.
struct KeyForm {
  ShellPathWord key;
  bool expanded = false;  // ~ or $HOME was put in
  bool resolved = false;  // the key is a path from the root
};

// Its comparison form: ~ and $HOME put in, relative to the working folder
// when it is known. A plain word (no quotes, escapes, wildcards or home
// folder) has its comparison form from the written class already.
KeyForm comparison_form(const ShellPathWord& read, std::string_view stripped, bool wild, const ScopeContext& context) {
  KeyForm out;
  std::optional<ShellPathWord> home_put_in;
  if (context.home) home_put_in = with_home(read, *context.home);
  if (wild || home_put_in || read.text != stripped) {
    out.expanded = home_put_in.has_value();
    out.key = key_form(out.expanded ? *home_put_in : read);
    const bool drive = out.key.text.size() > 1 && second_char_is_colon(out.key.text);
    const bool built = out.key.text.find_first_of("$%`") != std::string::npos;
    out.resolved = !built && (out.key.text.starts_with('/') || drive);
    if (!out.resolved && !built && context.cwd) {
      out.key = joined(*context.cwd, out.key);
      out.resolved = true;
    }
    if (out.resolved) out.key = normalize_word(out.key);
  }
  return out;
}

// Names only: what matters is whether the listing reaches into this
// system's own folders, shows what lies in a secret folder, or finds the
// key files (a secret only by its name).
void add_listing_facts(PathFacts& facts, const KeyForm& form, bool wild, const ScopeContext& context) {
  if (!wild) return;
  add_pattern_facts(facts, form.key, form.resolved, PatternRules::OwnFolders, true, context);
  facts.secret = facts.secret || listing_reaches_secrets(form.key);
  // Tools differ on whether a bracket takes a name's leading dot
  // ([.]ssh): the reading in which it does is held against the secret
  // folders as well.
  if (const std::optional<ShellPathWord> dotted = leading_brackets_as_dots(form.key)) {
    facts.secret = facts.secret || listing_reaches_secrets(*dotted) || is_secret_file(dotted->text);
  }
}

// What the file system says of a word without wildcards, `fs` being its
// path from the root.
void add_plain_lookup_facts(PathFacts& facts, ShortText& fs, bool bare, const ScopeContext& context,
                            PathLookups& lookups) {
  if (bare) {
    // A bare name is looked up only when it exists: one call. Once the
    // budget is spent, bare names (the words of a long here-document,
    // say) are judged by their text alone.
    struct stat st {};
    if (!lookups.take() || !probe_lstat(std::string(fs.view()), st)) return;
  }
  const std::optional<std::string> real = real_path_of(fs.str(), lookups);
  if (real) {
    add_key(facts, *real, context, lookups);
  } else if (lookups.can_look() && git_setup_path(normalize_parts(fs.view()), lookups)) {
    // Folders not made yet inside a git folder (its hooks folder).
    add_found(facts, PathFacts{PathClass::Persistence, false});
  } else if (!lookups.can_look()) {
    // A path that could not be looked up for want of budget cannot be
    // placed.
    facts.cls = PathClass::Protected;
  }
}

// Each file a pattern matched, by the path the walk took and by its real
// path.
void add_match_facts(PathFacts& facts, const WalkResult& walk, const ScopeContext& context, PathLookups& lookups) {
  std::map<std::string, std::optional<std::string>> folder_real;
  for (const Match& m : walk.matches) {
    std::optional<std::string> real;
    if (m.maybe_link) {
      real = real_path_of(m.folder + "/" + m.name, lookups);
    } else {
      auto it = folder_real.find(m.folder);
      if (it == folder_real.end()) {
        it = folder_real.emplace(m.folder, real_path_of(m.folder.empty() ? "/" : m.folder, lookups)).first;
      }
      if (it->second) real = (*it->second == "/" ? std::string() : *it->second) + "/" + m.name;
    }
    add_key(facts, m.folder + "/" + m.name, context, lookups);
    if (real) add_key(facts, *real, context, lookups);
  }
}

// A link on the way is judged by where it leads with the rest of the
// pattern after it, as a pattern of its own.
void add_link_facts(PathFacts& facts, const WalkResult& walk, const ShellPathWord& fs, bool hide_dot,
                    const ScopeContext& context, PathLookups& lookups) {
  const std::vector<WordPart> parts = word_parts(fs);
  // Links that lead to the same place with the same rest are one pattern;
  // past a bound on how many different ones there are (a pattern through
  // /proc meets thousands), the pattern cannot be placed within the time a
  // decision has.
  std::set<std::string> rests_seen;
  for (const auto& [link, next] : walk.links) {
    if (rests_seen.size() >= kMaxLinkPatterns) {
      facts.cls = PathClass::Protected;
      break;
    }
    const std::optional<std::string> real = real_path_of(link, lookups);
    if (!real) continue;
    ShellPathWord rest = literal_word(*real == "/" ? std::string() : *real);
    for (std::size_t k = next; k < parts.size(); ++k) {
      rest.text.push_back('/');
      rest.active.push_back(false);
      rest.text += parts[k].word.text;
      rest.active.insert(rest.active.end(), parts[k].word.active.begin(), parts[k].word.active.end());
    }
    const ShellPathWord rest_key = normalize_word(key_form(rest));
    if (!rests_seen.insert(rest_key.text).second) continue;
    add_found(facts, PathFacts{key_class(rest_key.text, context, &lookups), key_secret(rest_key.text, lookups)});
    if (rest_key.has_wildcard()) add_pattern_facts(facts, rest_key, true, PatternRules::All, hide_dot, context);
  }
}

// What the file system says of a word with wildcards, `fs` being its path
// from the root.
void add_walked_facts(PathFacts& facts, const ShellPathWord& fs, const KeyForm& form, bool hide_dot,
                      const ScopeContext& context, PathLookups& lookups) {
  const WalkResult walk = walk_pattern(fs, lookups);
  add_match_facts(facts, walk, context, lookups);
  add_link_facts(facts, walk, fs, hide_dot, context, lookups);
  // Where the file system settled what the pattern stands for, its matches
  // are what the command gets. Where it could not (a folder that could not
  // be listed, a link not followed), the pattern itself is held against
  // every rule, names included. So is a pattern that matched nothing when
  // its last part fixes the length of the name (only '?' and brackets, as
  // in daemon.toke?): it is aimed at one name. A '*' that matched nothing
  // in a listed folder names nothing.
  const ShellPathWord& key = form.key;
  const std::size_t last_slash = key.text.rfind('/');
  const bool aimed = key.text.find('*', last_slash == std::string::npos ? 0 : last_slash) == std::string::npos;
  if (!walk.complete || (walk.matches.empty() && aimed)) {
    add_pattern_facts(facts, key, form.resolved, PatternRules::All, hide_dot, context);
  } else {
    add_pattern_facts(facts, key, form.resolved, PatternRules::OwnFolders, hide_dot, context);
  }
  if (walk.cut || lookups.spent()) facts.cls = PathClass::Protected;
}

// The folder relative words are read in, for looking them up: the working
// folder as the file system spells it, '\\' read as '/' in one that starts
// with it. None when the context has none.
std::optional<std::string_view> lookup_folder(const ScopeContext& context, std::string& turned) {
  const std::optional<std::string>& folder = context.cwd_folder ? context.cwd_folder : context.cwd;
  if (!folder) return std::nullopt;
  if (!folder->starts_with('\\')) return std::string_view(*folder);
  turned = *folder;
  std::replace(turned.begin(), turned.end(), '\\', '/');
  return std::string_view(turned);
}

// looked_up_facts for a word the shell and the tools read as written: no
// quotes, escapes or wildcards, and no ~ or variable at its start. Its
// comparison form is the written one, so only the file system can add to
// what its text says.
PathFacts plain_looked_up_facts(PathFacts facts, std::string_view text, const ScopeContext& context,
                                PathLookups& lookups, PathUse use) {
  if (text.empty() || use == PathUse::NamePattern) return facts;
  static constexpr ByteSet kBuilt("$`");
  const bool built = kBuilt.any_in(text);
  const bool option = use == PathUse::ShellWord && text.starts_with('-');
  if (built || option) return facts;
  const bool bare = text.find('/') == std::string_view::npos;
  ShortText fs;
  if (!text.starts_with('/')) {
    std::string turned;
    const std::optional<std::string_view> folder = lookup_folder(context, turned);
    if (!folder || !folder->starts_with('/')) return facts;
    fs.append(*folder);
    fs.push_back('/');
  }
  fs.append(text);
  if (names_a_url(fs.view())) return facts;
  add_plain_lookup_facts(facts, fs, bare, context, lookups);
  return facts;
}

// Whether the shell reads the word as it is written: no quotes, escapes or
// wildcards, and no ~ or variable at its start that would be put in.
bool read_as_written(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.front() == '~' || trimmed.front() == '$') return false;
  static constexpr ByteSet kRead("'\"\\*?[");
  return !kRead.any_in(trimmed);
}

PathFacts looked_up_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups, PathUse use) {
  const std::string_view trimmed = trim_white_space(word);
  const std::string_view stripped = strip_quotes(trimmed);
  PathFacts facts = written_path_facts(word, context, lookups);
  if (read_as_written(trimmed)) return plain_looked_up_facts(facts, trimmed, context, lookups, use);

  const ShellPathWord read = word_as_read(trimmed, stripped, use);
  if (read.text.empty()) return facts;
  const bool wild = read.has_wildcard();
  const KeyForm form = comparison_form(read, stripped, wild, context);
  if (form.expanded || read.text != stripped) {
    // The form the shell reads may add to the written one; it never moves
    // a path out of a project (a Windows path loses its backslashes here).
    const std::string& t = form.key.text;
    const PathClass cls = form.resolved ? key_class(t, context, &lookups) : classify_unresolved(t);
    add_found(facts, PathFacts{cls, form.resolved ? key_secret(t, lookups) : is_secret_file(t)});
  }

  if (use == PathUse::NamePattern) {
    add_listing_facts(facts, form, wild, context);
    return facts;
  }
  const bool hide_dot = !lookups.dot_glob();

  // What the file system says. Only words that can name a file on this
  // system are looked up: a path from the root once ~, $HOME and the
  // working folder are put in, without other variables.
  ShellPathWord fs = read;
  if (auto h = with_home(read, context.home_folder ? *context.home_folder : context.home.value_or(""));
      h && (context.home_folder || context.home)) {
    fs = std::move(*h);
  }
  const bool fs_built = fs.text.find_first_of("$`") != std::string::npos;
  const bool option = use == PathUse::ShellWord && fs.text.starts_with('-');
  const bool bare = fs.text.find('/') == std::string::npos;
  // A word that is not looked up needs no path from the root.
  if (fs_built || option) {
    if (wild) add_pattern_facts(facts, form.key, form.resolved, PatternRules::All, hide_dot, context);
    return facts;
  }
  if (!fs.text.starts_with('/')) {
    std::string turned;
    const std::optional<std::string_view> cwd_folder = lookup_folder(context, turned);
    if (!cwd_folder || !cwd_folder->starts_with('/')) {
      if (wild) add_pattern_facts(facts, form.key, form.resolved, PatternRules::All, hide_dot, context);
      return facts;
    }
    fs = joined(*cwd_folder, fs);
  }
  if (names_a_url(fs.text)) {
    if (wild) add_pattern_facts(facts, form.key, form.resolved, PatternRules::All, hide_dot, context);
    return facts;
  }
  if (wild) {
    add_walked_facts(facts, fs, form, hide_dot, context, lookups);
  } else {
    ShortText path;
    path.append(fs.text);
    add_plain_lookup_facts(facts, path, bare, context, lookups);
  }
  return facts;
}

}  // namespace

std::string normalize_parts(std::string_view text) {
  std::string out(text);
  out.resize(normalize_parts_in_place(out.data(), out.size()));
  return out;
}

std::string path_key(std::string_view text) {
  std::string key = lower_case_forward(trim_white_space(text));
  key.resize(normalize_parts_in_place(key.data(), key.size()));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

bool is_within(std::string_view key, std::string_view folder) {
  if (key == folder) return true;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/';
}

bool in_project(std::string_view key, std::span<const std::string> roots) {
  for (const std::string& root : roots) {
    if (is_within(key, root)) return true;
  }
  return false;
}


bool is_startup_file(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile",  ".zshrc",      ".zprofile",  ".zshenv",
      ".zlogin", ".cshrc",        ".tcshrc",     ".xinitrc",     ".xprofile", "config.fish", "profile.ps1"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return name.ends_with("_profile.ps1");
}

bool is_protected_file_name(std::string_view name) {
  return name == "bridge-key" || name == "bridge-settings.json" || name == "bridge-state.json";
}

namespace {

// How many OwnFoldersHeld are alive on this thread.
thread_local unsigned own_folders_held = 0;

// Counts the times this thread's own folder keys were built, so that what
// was worked out from older ones is told apart.
thread_local std::uint64_t own_keys_built = 0;

// The values of the settings the own folders are made from, each as getenv
// gives it (the first entry of that name), read in one pass over the
// environment rather than one pass for each setting.
std::array<const char*, std::size(kOwnPlaceSettings)> own_place_settings_now() {
  constexpr std::size_t kCount = std::size(kOwnPlaceSettings);
  static_assert(kCount <= 8, "the settings are told apart by the bits of one byte");
  struct Names {
    std::array<std::size_t, kCount> length{};
    std::array<std::uint8_t, 256> by_first{};  // the settings whose name starts with the byte
  };
  static const Names names = [] {
    Names n;
    for (std::size_t i = 0; i < kCount; ++i) {
      n.length[i] = std::strlen(kOwnPlaceSettings[i]);
      n.by_first[static_cast<unsigned char>(kOwnPlaceSettings[i][0])] |= static_cast<std::uint8_t>(1U << i);
    }
    return n;
  }();
  std::array<const char*, kCount> out{};
  if (environ == nullptr) return out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* e = *entry;
    unsigned candidates = names.by_first[static_cast<unsigned char>(e[0])];
    while (candidates != 0) {
      const std::size_t i = static_cast<std::size_t>(__builtin_ctz(candidates));
      candidates &= candidates - 1;
      if (out[i] == nullptr && std::strncmp(e, kOwnPlaceSettings[i], names.length[i]) == 0 &&
          e[names.length[i]] == '=') {
        out[i] = e + names.length[i] + 1;
        break;
      }
    }
  }
  return out;
}

}  // namespace

namespace path_parts {

// The own folder keys without a copy, for the checks made on every word;
// the reference holds until the next call on this thread.
const std::vector<std::string>& own_folder_keys_now(bool data_only) {
  // The folders follow the environment (KORVA_HOME and the variables the
  // other places are made from), which may change between two calls; the
  // keys are built again whenever any of them did. The program's own folder
  // cannot change while it runs, so it is looked up once.
  static const std::optional<std::string> program = program_folder();
  // The variables are compared with the values the keys were built from
  // without building any text: this runs for every word of a command.
  constexpr std::size_t kCount = std::size(kOwnPlaceSettings);
  using Values = std::array<std::optional<std::string>, kCount>;
  thread_local Values cached_values;
  thread_local std::vector<std::string> cached_keys;
  thread_local std::vector<std::string> cached_data_keys;
  thread_local bool cached = false;
  // Within one reading of a call the environment is not asked again.
  if (cached && own_folders_held > 0) return data_only ? cached_data_keys : cached_keys;
  const std::array<const char*, kCount> now = own_place_settings_now();
  bool same = cached;
  for (std::size_t i = 0; i < kCount && same; ++i) {
    const char* value = now[i];
    same = value == nullptr ? !cached_values[i].has_value() : cached_values[i] && *cached_values[i] == value;
  }
  if (same) return data_only ? cached_data_keys : cached_keys;
  Values values;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (const char* value = now[i]) values[i] = std::string(value);
  }

  std::vector<std::string> keys;
  const auto add = [&keys](const std::string& folder) {
    std::string key = path_key(folder);
    if (key.size() < 4) return;
    for (const std::string& k : keys) {
      if (k == key) return;
    }
    keys.push_back(std::move(key));
  };
  // Each place also by its real path, so that a place reached through a
  // link is still this system's own.
  for (const OwnPlace& place : own_places()) {
    add(place.folder.string());
    add(place.resolved.string());
  }
  // The places without the running program's folder (unless one of them is
  // that folder): reading the program gives nothing away.
  std::vector<std::string> data_keys = keys;
  if (program) add(*program);
  cached_values = std::move(values);
  cached_data_keys = std::move(data_keys);
  cached_keys = std::move(keys);
  cached = true;
  ++own_keys_built;
  return data_only ? cached_data_keys : cached_keys;
}


}  // namespace path_parts

std::vector<std::string> own_folder_keys() { return own_folder_keys_now(); }

std::vector<std::string> own_data_folder_keys() { return own_folder_keys_now(true); }

OwnFoldersHeld::OwnFoldersHeld() {
  // Brought up to date with the environment first, then kept.
  (void)own_folder_keys_now();
  ++own_folders_held;
}

OwnFoldersHeld::~OwnFoldersHeld() { --own_folders_held; }

namespace {

// Whether a pattern that may start anywhere ("**" first) names one of the
// own places, or something inside one two levels down as it stands on
// disk. What lies inside is compared name by name: "**" in front of a '/'
// would meet everything below any folder.
bool anywhere_reaches_own_place(const PathPattern& pattern) {
  for (const std::string& folder : own_folder_keys_now(true)) {
    if (patterns_meet(pattern, PathPattern(escape_pattern(folder)))) return true;
  }
  std::size_t listed = 0;
  for (const OwnPlace& place : own_places()) {
    for (const std::filesystem::path& folder : {place.folder, place.resolved}) {
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end && listed < 2000;
           it.increment(ec), ++listed) {
        if (it.depth() >= 1) it.disable_recursion_pending();
        if (patterns_meet(pattern, PathPattern(escape_pattern(path_key(it->path().string()))))) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool uncertain_path_reaches_own_place(const ShellPathWord& pattern, const ScopeContext& context, bool below_any_folder) {
  if (pattern.text.empty()) return false;
  const ShellPathWord key = key_form(pattern);
  const bool leading = key.text.starts_with("**") && key.active[0];
  // A word with no '/' after its unknown start ("$(date).log") is a name in
  // the working folder as often as anything else: it is left to the caller.
  if (leading) {
    return key.text.find('/') != std::string::npos &&
           anywhere_reaches_own_place(PathPattern(key, PathPattern::Options{true, false}));
  }
  if (key.text.starts_with('/')) {
    const PathPattern whole(key, PathPattern::Options{true, false});
    for (const std::string& folder : own_folder_keys_now(true)) {
      const std::string rule = escape_pattern(folder);
      if (patterns_meet(whole, PathPattern(rule)) || patterns_meet(whole, PathPattern(rule + "/**"))) return true;
    }
    return false;
  }
  // A relative word is read in the working folder, and, when asked, below
  // any folder as well (a folder change earlier on the line may have gone
  // anywhere).
  if (context.cwd) {
    ShellPathWord here = joined(*context.cwd, key);
    if (uncertain_path_reaches_own_place(here, context, false)) return true;
  }
  if (!below_any_folder) return false;
  ShellPathWord anywhere;
  anywhere.text = "**/";
  anywhere.active = {true, true, false};
  anywhere.text += key.text;
  anywhere.active.insert(anywhere.active.end(), key.active.begin(), key.active.end());
  return anywhere_reaches_own_place(PathPattern(anywhere, PathPattern::Options{true, false}));
}

PathFacts written_path_facts(std::string_view word, const ScopeContext& context) {
  return written_facts(word, context, nullptr);
}

PathFacts written_path_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups) {
  if (const std::optional<std::uint8_t> known = lookups.kept(context).find(kWrittenFacts, word)) {
    return unpacked(*known);
  }
  const PathFacts facts = written_facts(word, context, &lookups);
  lookups.kept(context).put(kWrittenFacts, word, packed(facts));
  return facts;
}

namespace path_parts {

PathClass key_class(std::string_view key, const ScopeContext& context, PathLookups* lookups) {
  if (lookups == nullptr) return classify_key(key, context, own_folder_keys_now());
  if (const std::optional<std::uint8_t> known = lookups->kept(context).find(kKeyClass, key)) {
    return static_cast<PathClass>(*known);
  }
  const PathClass cls = classify_key(key, context, lookups->own_folders());
  lookups->kept(context).put(kKeyClass, key, static_cast<std::uint8_t>(cls));
  return cls;
}

}  // namespace path_parts

const std::vector<std::string>& PathLookups::own_folders() {
  if (own_folders_ == nullptr) own_folders_ = &own_folder_keys_now();
  return *own_folders_;
}

TextAnswers& PathLookups::kept(const ScopeContext& context) {
  if (kept_context_.empty()) {
    // Everything a word's written class and secret test read: the home and
    // working folders, the projects, and which build of the own folders
    // was used. Each part is written with its length, so no two contexts
    // give one text.
    (void)own_folders();
    const auto add = [this](std::string_view part) {
      kept_context_.append(std::to_string(part.size()));
      kept_context_.push_back(':');
      kept_context_.append(part);
    };
    add(std::to_string(own_keys_built));
    for (const std::optional<std::string>* folder : {&context.home, &context.cwd}) {
      kept_context_.push_back(folder->has_value() ? '+' : '-');
      add(folder->value_or(std::string()));
    }
    for (const std::string& root : context.roots) add(root);
  }
  return KeptAnswers::for_context(kept_context_);
}

PathClass classify_path(std::string_view word, const ScopeContext& context) {
  PathLookups lookups;
  return path_facts(word, context, lookups, PathUse::ShellWord).cls;
}

PathClass stricter_class(PathClass a, PathClass b) {
  // Ordinary files rank above project files: a path that may lie outside
  // every project is judged as lying outside.
  const auto rank = [](PathClass c) {
    switch (c) {
      case PathClass::Protected: return 0;
      case PathClass::Persistence: return 1;
      case PathClass::OrdinaryFile: return 2;
      case PathClass::ProjectFile: return 3;
    }
    return 0;
  };
  return rank(a) <= rank(b) ? a : b;
}

bool PathLookups::take(std::size_t count) {
  if (lookups_left_ < count) {
    lookups_left_ = 0;
    spent_ = true;
    return false;
  }
  lookups_left_ -= count;
  return true;
}

bool PathLookups::take_entries(std::size_t count) {
  if (entries_left_ < count) {
    entries_left_ = 0;
    spent_ = true;
    return false;
  }
  entries_left_ -= count;
  return true;
}

TildePrefix tilde_prefix(std::string_view word, const ScopeContext& context) {
  TildePrefix out;
  if (word.find('~') == std::string_view::npos) return out;
  const std::string_view w = strip_quotes(trim_white_space(word));
  if (!w.starts_with('~') || w == "~" || w.starts_with("~/") || w.starts_with("~\\")) return out;
  out.applies = true;
  const std::size_t slash = w.find('/');
  const std::string_view prefix = w.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  out.rest = slash == std::string_view::npos ? std::string() : std::string(w.substr(slash));
  if (prefix == "+") {
    if (context.cwd_folder) {
      out.folder = *context.cwd_folder;
    } else if (context.cwd) {
      out.folder = *context.cwd;
    }
    return out;
  }
  // An account name: letters, digits, '.', '_' and '-', not starting with
  // '-' ("~-" and "~-2" are remembered folders, as are "~+2" and "~2").
  if (prefix.empty() || prefix.size() > 255 || prefix.front() == '-' || prefix.front() == '+') return out;
  bool all_digits = true;
  for (const char c : prefix) {
    const bool digit = c >= '0' && c <= '9';
    all_digits = all_digits && digit;
    if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '.' && c != '_' && c != '-') return out;
  }
  if (all_digits) return out;
  const std::string name(prefix);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return out;
  }
  const std::string home(found->pw_dir);
  if (home.starts_with('/')) out.folder = home;
  return out;
}

PathFacts path_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups, PathUse use) {
  const auto kind = static_cast<std::uint8_t>(kFactsAsShellWord + static_cast<std::uint8_t>(use));
  if (const std::optional<std::uint8_t> known = lookups.known.find(kind, word)) return unpacked(*known);
  if (use != PathUse::NamePattern) {
    if (const TildePrefix tilde = tilde_prefix(word, context); tilde.applies) {
      // Another account's home folder, or a folder the shell remembers: the
      // word lies there, never in the project its text would be read in.
      // The written form still counts for what its name alone makes it.
      std::optional<std::string> folder = tilde.folder;
      // Only a folder the shell would read back as written is put in.
      if (folder && folder->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+@") !=
                        std::string::npos) {
        folder.reset();
      }
      PathFacts facts;
      if (folder) {
        facts = path_facts(*folder + tilde.rest, context, lookups, use);
      } else {
        // Where it cannot be found it may be any home folder, this
        // person's too: its start-up files and keys lie at the same places.
        add_found(facts, path_facts("~" + tilde.rest, context, lookups, use));
      }
      add_found(facts, looked_up_facts(word, context, lookups, use));
      lookups.known.put(kind, word, packed(facts));
      return facts;
    }
  }
  PathFacts facts = looked_up_facts(word, context, lookups, use);
  const ProcessView view = process_view(word, context, use);
  if (view.unplaceable) facts.cls = PathClass::Protected;
  if (view.word && *view.word != word) {
    // The same path without the view; the stricter reading wins, and it
    // never moves a path into a project.
    const PathFacts inner = path_facts(*view.word, context, lookups, use == PathUse::ShellWord ? PathUse::FilePath : use);
    add_found(facts, inner);
  }
  lookups.known.put(kind, word, packed(facts));
  return facts;
}

// Whether some part of a '/'-separated text starts with a dot and is not
// "." or "..".
}  // namespace korva
