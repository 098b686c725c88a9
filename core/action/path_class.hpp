#pragma once
// Sorting the paths an agent touches: this system's own files and the files
// that configure the agents (protected), places that make something run again
// later (persistence), files inside the person's projects, and everything
// else. Also the comparison form of a path, so that two spellings of one
// path compare equal, and the test for files that hold secrets.
//
// Paths are handled as text: a Windows path keeps its drive letter and
// backslashes on any platform, and the rules below read it the same way.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/path_pattern.hpp"
#include "core/action/text_answers.hpp"

namespace korva {

// The numeric order is used when a command's touched classes are recorded.
enum class PathClass : std::uint8_t { Protected = 0, Persistence = 1, ProjectFile = 2, OrdinaryFile = 3 };

// What the caller knows about one request; every path here is a path key.
struct ScopeContext {
  std::vector<std::string> roots;   // project root folders
  std::optional<std::string> home;  // the person's home folder
  std::optional<std::string> cwd;   // the folder the agent works in
  // The same two folders as the file system spells them (letter case
  // kept), for looking paths up; without them the keys above are used.
  std::optional<std::string> home_folder;
  std::optional<std::string> cwd_folder;
};

// What a path may reach besides its class: whether it names a file that
// holds secrets.
struct PathFacts {
  PathClass cls = PathClass::OrdinaryFile;
  bool secret = false;

  friend bool operator==(const PathFacts&, const PathFacts&) = default;
};

// How a path was given.
enum class PathUse : std::uint8_t {
  ShellWord,    // one word of a shell command: quotes, escapes and wildcards as the shell reads them
  FilePath,     // a file tool's path, taken literally
  NamePattern,  // a pattern whose matches are listed by name only (the Glob tool, Grep's file filter)
};

// The file-system work of classifying the words of one command, shared by
// all its words: a bound on the look-ups, and what was found already. One
// is used with one ScopeContext: what it keeps holds for that context and
// for this system's own folders as they stood when it first needed them.
class PathLookups {
 public:
  // With `dot_glob` a leading wildcard also matches names that begin with
  // '.' (the shell's dotglob, or GLOBIGNORE set).
  explicit PathLookups(bool dot_glob = false) : dot_glob_(dot_glob) {}

  bool dot_glob() const { return dot_glob_; }
  // Takes one look-up from the budget; false when it is spent.
  bool take(std::size_t count = 1);
  // Takes listed folder entries from their own budget; false when spent.
  bool take_entries(std::size_t count);
  // True once either budget ran out.
  bool spent() const { return spent_; }
  // Whether a look-up may still be taken.
  bool can_look() const { return lookups_left_ > 0; }

  // What is known of texts already for this command: path_facts of a word
  // by its use, and the secret test of a path key. Each text is worked out
  // once per command.
  TextAnswers known;

  // This system's own folders as path keys, asked of the environment once.
  const std::vector<std::string>& own_folders();

  // The answers worked out from the text of words alone, which hold for
  // every call with the same context and own folders: kept across calls.
  TextAnswers& kept(const ScopeContext& context);

 private:
  const std::vector<std::string>* own_folders_ = nullptr;
  std::string kept_context_;  // what the kept answers depend on, once worked out
  bool dot_glob_ = false;
  bool spent_ = false;
  std::size_t lookups_left_ = 4096;
  std::size_t entries_left_ = 100000;
};

// The most matches one wildcard word is followed to.
inline constexpr std::size_t kMaxPatternMatches = 1000;

// The comparison form of a path: trimmed, '\' turned into '/', lower-cased,
// empty and "." parts dropped, ".." resolved (never above a drive or the
// start), and no trailing '/'. C:\Users\Ann\..\Bob\ gives c:/users/bob.
std::string path_key(std::string_view text);

// The middle of path_key alone, for text already in '/' form (and, where the
// caller wants it, lower case): split, drop, resolve "..", join, and put a
// leading '/' back. Case is left as it is.
std::string normalize_parts(std::string_view text);

// The class of one path as an agent wrote it (a tool's file path, or one word
// of a shell command with its quotes): path_facts of it read as a shell
// word, with a look-up budget of its own. Never fails.
PathClass classify_path(std::string_view word, const ScopeContext& context);

// The class and secret test of one path with everything that can be learnt
// about it: the written form; the form the shell reads (quotes and escapes
// removed, ~ and $HOME put in); for a word with wildcards, the pattern
// compared with the rules and the files it matches; and the real path of
// what exists (links, "..", /proc/self/root followed). The strictest answer
// wins; what the file system says can only make a path stricter (protected,
// persistence, secret), it never moves a file in or out of a project. A
// word whose matches or look-ups run past the bounds cannot be placed and
// is protected.
PathFacts path_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups, PathUse use);

// While one is alive on a thread, the folders this system keeps its files
// in (which follow KORVA_HOME, HOME and the like) are taken as they stood
// when it was made, instead of asking the environment again for every word:
// one reading of a call holds one, and the environment does not change
// within it.
class OwnFoldersHeld {
 public:
  OwnFoldersHeld();
  ~OwnFoldersHeld();
  OwnFoldersHeld(const OwnFoldersHeld&) = delete;
  OwnFoldersHeld& operator=(const OwnFoldersHeld&) = delete;
};

// Whether a path word whose text is partly unknown may lie in one of this
// system's own places. The pattern is the word's literal text with "**"
// (any text, '/' included) for each part the text cannot show; a relative
// pattern is read in the working folder, and with `below_any_folder` below
// any folder too. A pattern that starts with an unknown part may be any
// path: it counts when what follows holds a '/' and can name one of the
// places, or something inside one as it stands on disk.
bool uncertain_path_reaches_own_place(const ShellPathWord& pattern, const ScopeContext& context,
                                      bool below_any_folder);

// What the text of a word alone says of it, as path_facts reads it before
// it asks the file system: the class of the word as written and whether it
// names a secret file. For a word that names no file the command uses.
PathFacts written_path_facts(std::string_view word, const ScopeContext& context);
// The same, kept in `lookups` so that a word is read once per command.
PathFacts written_path_facts(std::string_view word, const ScopeContext& context, PathLookups& lookups);

// What a leading tilde prefix other than the person's own "~" stands for:
// "~ann" and "~ann/x" start in that account's home folder, "~+" in the
// working folder, "~-" and "~2" in a folder the shell remembers. `applies`
// is false for a word without such a prefix; `folder` is empty when the
// folder cannot be found here (no such account, a remembered folder, a
// prefix the text cannot settle).
struct TildePrefix {
  bool applies = false;
  std::optional<std::string> folder;
  std::string rest;  // the word after the prefix, from its '/' on
};
TildePrefix tilde_prefix(std::string_view word, const ScopeContext& context);

// The stricter of two classes: protected, then persistence, then ordinary
// files, then project files.
PathClass stricter_class(PathClass a, PathClass b);

// One row of the secret or persistence list: a pattern over a whole path
// key (lower case, '/' between parts). "**" stands for any number of whole
// parts, none included, except at the end, where it stands for at least
// one (what lies inside a folder, not the folder itself); '*' and '?' stay
// within one part. With `contents`, the path's contents count as well (a
// folder that holds keys, named as a whole or through a file inside it).
struct PathRule {
  std::string_view pattern;
  bool contents = false;
};

// The files and folders that hold keys, passwords and tokens.
std::span<const PathRule> secret_path_rules();

// The files and folders that make something run again later: shell and
// desktop start-up, scheduled jobs, git's settings and hooks, and the files
// from which an agent host starts programs.
std::span<const PathRule> persistence_path_rules();

// Whether the rule holds for the text (lower case, '/' form); wildcards in
// the text are ordinary characters here.
bool path_rule_matches(const PathRule& rule, std::string_view text);

// The secret folders of the list as their text below a home folder
// (".ssh", ".config/gcloud"), for looking inside a folder for them.
std::vector<std::string> secret_folder_names();

// The secret places of the list that lie at a known place inside the
// folders they name, each as its parts below any folder: the secret
// folders ({".ssh"}, {".config", "gcloud"}) and the files inside named
// folders ({".config", "gh", "hosts.yml"}, {".kube", "*.kubeconfig"}). A
// file of one name that may lie anywhere (".env", "*.pem") is not one.
std::vector<std::vector<std::string>> secret_places_in_folders();

// Whether the named file holds secrets (a row of the secret list, and what
// /proc shows of a process: its environment, its memory, and files reached
// through its root, working folder or open files). Text only; a wildcard
// in a folder part counts when it can stand for one of the secret folders.
bool is_secret_file(std::string_view path);

// False only when neither the text nor any part cut from it can name a
// secret file: it holds none of the bytes and pieces every rule of
// is_secret_file needs. A quick pass over the many words of a command that
// are options, branch names or subcommands.
bool may_name_secret_file(std::string_view text);

// True when `key` is `folder` or lies below it. Plain byte comparison of
// path keys.
bool is_within(std::string_view key, std::string_view folder);

// True when the key lies within some project root.
bool in_project(std::string_view key, std::span<const std::string> roots);

// Whether the text names a place on the persistence list.
bool is_persistence_path(std::string_view text);

// Shell start-up files (.bashrc, config.fish, profile.ps1 and the like).
bool is_startup_file(std::string_view name);

// The bridge's own files, protected wherever they are.
bool is_protected_file_name(std::string_view name);

// This system's own folders as path keys: every place of own_places(), as
// the settings give it and with its links followed, and the folder of the
// running program. A change of the environment (KORVA_HOME and the rest)
// counts from the next call on.
std::vector<std::string> own_folder_keys();

// The same without the running program's folder: the folders that hold the
// guard's records and secrets, which reading them would give away.
std::vector<std::string> own_data_folder_keys();

}  // namespace korva
