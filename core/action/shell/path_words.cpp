// Sorting out the words of a plain command line that cannot name a file the
// command uses, so that they are not looked up in the file system.

#include "core/action/shell/path_words.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "core/action/shell/classifier.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"

namespace korva {
namespace {

// Whether every character of the line leaves its words where its text
// shows them: nothing the shell expands, quotes, redirects or groups.
bool plain_line(std::string_view command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view(" \t\n_.,:/=+@%^-;&|").find(c) != std::string_view::npos) continue;
    // A tilde at the start of a word names a home folder or a remembered
    // folder; inside a word (HEAD~1) it is a letter.
    const bool word_start = i == 0 || std::string_view(" \t\n;&|").find(command[i - 1]) != std::string_view::npos;
    if (c == '~' && !word_start) continue;
    return false;
  }
  return true;
}

// Tools whose word right after their name is always a subcommand.
bool takes_subcommand_first(std::string_view name) {
  return name == "npm" || name == "pnpm" || name == "yarn" || name == "cargo";
}

}  // namespace

std::vector<std::string> words_naming_no_path(std::string_view command) {
  std::vector<std::string> out;
  if (!plain_line(command) || command.find("PATH") != std::string_view::npos) return out;
  // The words of every simple command stay where they are (a deque never
  // moves its elements) while the views below point into them.
  std::deque<std::vector<std::string>> kept;
  std::vector<std::string_view> named;
  std::vector<std::string_view> elsewhere;
  for (std::string_view simple : simple_command_views(command)) {
    const std::vector<std::string>& words = kept.emplace_back(shell_words(simple));
    // A value after '=' (NAME=value, --option=value) may be a path the
    // program is told to use.
    for (const std::string& w : words) {
      if (const std::size_t eq = w.find('='); eq != std::string::npos) {
        elsewhere.push_back(std::string_view(w).substr(eq + 1));
      }
    }
    const CommandPosition position = find_command(words);
    std::vector<bool> no_path(words.size(), false);
    if (!position.unreadable && !position.reparsed && position.index < words.size()) {
      const std::size_t ci = position.index;
      no_path[ci] = true;
      const std::string name = command_name(words[ci]);
      std::size_t sub = words.size();
      if (name == "git") {
        sub = git_subcommand_index(words, ci);
      } else if (takes_subcommand_first(name) && ci + 1 < words.size() && !words[ci + 1].starts_with('-')) {
        sub = ci + 1;
      }
      if (sub < words.size()) no_path[sub] = true;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      // A word with a folder part names a file wherever it stands.
      if (no_path[i] && words[i].find('/') == std::string::npos) {
        named.push_back(words[i]);
      } else {
        elsewhere.push_back(words[i]);
      }
    }
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::sort(elsewhere.begin(), elsewhere.end());
  for (std::string_view word : named) {
    if (!std::binary_search(elsewhere.begin(), elsewhere.end(), word)) out.emplace_back(word);
  }
  return out;
}

}  // namespace korva
