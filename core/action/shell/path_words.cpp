// Sorting out the words of a plain command line that cannot name a file the
// command uses, so that they are not looked up in the file system.

#include "core/action/shell/path_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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
  // 1: a character that leaves the words alone; 2: one that ends a word
  // (a tilde after it names a home folder or a remembered folder).
  static constexpr std::array<std::uint8_t, 256> kPlain = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (const char c : std::string_view("_.,:/=+@%^-")) t[static_cast<unsigned char>(c)] = 1;
    for (const char c : std::string_view(" \t\n;&|")) t[static_cast<unsigned char>(c)] = 2;
    return t;
  }();
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (kPlain[static_cast<unsigned char>(command[i])] != 0) continue;
    // A tilde at the start of a word names a home folder or a remembered
    // folder; inside a word (HEAD~1) it is a letter.
    const bool word_start = i == 0 || kPlain[static_cast<unsigned char>(command[i - 1])] == 2;
    if (command[i] == '~' && !word_start) continue;
    return false;
  }
  return true;
}

// Tools whose word right after their name is always a subcommand.
bool takes_subcommand_first(std::string_view name) {
  return name == "npm" || name == "pnpm" || name == "yarn" || name == "cargo";
}

}  // namespace

namespace {

template <typename Text>
std::vector<std::string> no_path_words(std::span<const Text> simples) {
  std::vector<std::string> out;
  // The words of every simple command stay where they are (the list has
  // room for all of them from the start, so it never moves them) while the
  // views below point into them.
  std::vector<std::vector<std::string>> kept;
  kept.reserve(simples.size());
  std::vector<std::string_view> named;
  named.reserve(2 * simples.size());
  std::vector<std::string_view> elsewhere;
  elsewhere.reserve(16);
  for (const Text& simple : simples) {
    const std::vector<std::string>& words = kept.emplace_back(shell_words(simple));
    // A value after '=' (NAME=value, --option=value) may be a path the
    // program is told to use.
    for (const std::string& w : words) {
      if (const std::size_t eq = w.find('='); eq != std::string::npos) {
        elsewhere.push_back(std::string_view(w).substr(eq + 1));
      }
    }
    // The command's name and its subcommand, when they can be told.
    std::size_t ci = words.size();
    std::size_t sub = words.size();
    const CommandPosition position = find_command(words);
    if (!position.unreadable && !position.reparsed && position.index < words.size()) {
      ci = position.index;
      const std::string name = command_name(words[ci]);
      if (name == "git") {
        sub = git_subcommand_index(words, ci);
      } else if (takes_subcommand_first(name) && ci + 1 < words.size() && !words[ci + 1].starts_with('-')) {
        sub = ci + 1;
      }
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      // A word with a folder part names a file wherever it stands.
      if ((i == ci || i == sub) && words[i].find('/') == std::string::npos) {
        named.push_back(words[i]);
      } else {
        elsewhere.push_back(words[i]);
      }
    }
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  // A short list is searched as it is; a long one is sorted first.
  constexpr std::size_t kSearchedUnsorted = 32;
  const bool sorted = elsewhere.size() > kSearchedUnsorted;
  if (sorted) std::sort(elsewhere.begin(), elsewhere.end());
  out.reserve(named.size());
  for (std::string_view word : named) {
    const bool found = sorted ? std::binary_search(elsewhere.begin(), elsewhere.end(), word)
                              : std::find(elsewhere.begin(), elsewhere.end(), word) != elsewhere.end();
    if (!found) out.emplace_back(word);
  }
  return out;
}

bool may_name_no_path(std::string_view command) {
  return plain_line(command) && command.find("PATH") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> words_naming_no_path(std::string_view command) {
  if (!may_name_no_path(command)) return {};
  const std::vector<std::string_view> simple = simple_command_views(command);
  return no_path_words(std::span<const std::string_view>(simple));
}

std::vector<std::string> words_naming_no_path(std::string_view command, std::span<const std::string> simple) {
  if (!may_name_no_path(command)) return {};
  return no_path_words(simple);
}

}  // namespace korva
