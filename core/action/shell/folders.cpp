// The folder a command runs in: its leading cd steps followed from the
// working folder, and any later change of folder that makes it run
// somewhere the text cannot tell.

#include "core/action/shell/folders.hpp"

#include <algorithm>
#include <cctype>

#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_class_parts.hpp"
#include "core/action/plain_search.hpp"
#include "core/action/shell/line_scan.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/shell/wrappers.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

const Regex& leading_cd_pattern() {
  // An option such as /d must stand as a word of its own: "cd /data" goes to
  // /data, it is not "cd /d" followed by "ata".
  static const Regex re(
      "(?is)^\\s*(?:cd|chdir|pushd|set-location|sl)(?=[\\s.\\\\/;&|]|$)(?:\\s+(?:/d|-literalpath|-path)(?=\\s|$))?"
      "(?:\\s*(\"[^\"]*\"|'[^']*'|[^\\s;&|]+))?\\s*(?:&&|;|\\|\\||&|$)");
  return re;
}

// A folder change after a separator, a line break, an opening bracket or
// backquote, or a keyword; "cd.." and "cd\" (cmd's spellings) count as well.
const Regex& later_cd_pattern() {
  static const Regex re(
      "(?i)(?:^|[;&|(\\n`{!]\\s*|\\s&&\\s*|\\b(?:then|do|else|exec|command|builtin)\\s+)"
      "(?:cd|chdir|pushd|popd|set-location|sl|push-location|pop-location)(?:[\\s;&|).\\\\/]|$)");
  return re;
}

}  // namespace

bool is_folder_change(std::string_view word) {
  const std::string w = ascii_lower(word);
  for (std::string_view verb : {"cd", "chdir", "pushd", "popd", "set-location", "sl", "push-location", "pop-location"}) {
    if (!w.starts_with(verb)) continue;
    if (w.size() == verb.size() || w[verb.size()] == '.' || w[verb.size()] == '\\' || w[verb.size()] == '/') return true;
  }
  return false;
}

namespace {

// letters: an escape, a variable or substitution, a brace or a pattern.
constexpr std::string_view kWordBuilders = "\\$`{}*?[";

// A quote, or one of kWordBuilders.
constexpr path_parts::ByteSet kQuoteOrWordBuilder("\"'\\$`{}*?[");

// The verbs a folder change is made with, as they may stand in the text.
constexpr GroupedWord kFolderVerbList[] = {{"cd", 0},    {"chdir", 0},         {"pushd", 0},         {"popd", 0},
                                           {"set-location", 0}, {"sl", 0}, {"push-location", 0}, {"pop-location", 0}};
constexpr WordGroups<std::size(kFolderVerbList)> kFolderVerbs(kFolderVerbList);

// Whether a simple command of the text changes folder once its wrappers
// and grammar words are passed (FOO=1 cd x, command cd x, then cd x). A
// command word the shell builds (c\d, $(printf c)d, ${X}d, {c,}d) may come
// out as a folder change, and is counted as one.
bool later_folder_change(std::string_view rest) {
  for (const std::string& simple : split_simple_commands(rest)) {
    const std::vector<std::string> words = shell_words(simple);
    const std::size_t at = command_index(words);
    if (at >= words.size()) continue;
    const std::string& word = words[at];
    if (is_folder_change(word)) return true;
    // The test command and a group's closing brace are words of their own.
    if (word == "[" || word == "[[" || word == "}") continue;
    if (word.find_first_of(kWordBuilders) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> resolve_unix_cd_target(std::optional<std::string_view> current, std::string_view target,
                                                  std::optional<std::string_view> home_folder) {
  // An option (cd -P, cd --) or a place on pushd's stack (+1) is not a
  // folder's name.
  if (target.find('\\') != std::string_view::npos || target.starts_with('-') || target.starts_with('+')) {
    return std::nullopt;
  }
  std::string joined;
  if (target == "~" || target.starts_with("~/")) {
    if (!home_folder) return std::nullopt;
    joined = std::string(*home_folder) + std::string(target.substr(1));
  } else if (target.starts_with('~') || target.starts_with('/')) {
    return std::nullopt;
  } else {
    if (!current) return std::nullopt;
    std::string base(*current);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    joined = base + "/" + std::string(target);
  }
  std::string out = normalize_parts(joined);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::optional<std::string> resolve_cd_target(std::optional<std::string_view> current, std::string_view target,
                                             std::optional<std::string_view> home_folder) {
  const std::string_view stripped = text::strip_quotes(trim_white_space(target));
  if (stripped.empty() || stripped == "-" || stripped.find_first_of("$%`*") != std::string_view::npos) {
    return std::nullopt;
  }
  // A folder written the Unix way (as every working folder on this system
  // is) is followed the Unix way: '/' stays the separator, /d is a folder
  // and not a drive, D: is a name, and a backslash, which bash takes as an
  // escape, cannot be told plainly.
  const bool unix_form =
      current ? current->starts_with('/') : (home_folder.has_value() && home_folder->starts_with('/'));
  if (unix_form) return resolve_unix_cd_target(current, stripped, home_folder);
  std::string t(stripped);
  std::replace(t.begin(), t.end(), '\\', '/');
  const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string joined;
  if (t == "~" || t.starts_with("~/")) {
    if (!home_folder) return std::nullopt;
    joined = std::string(*home_folder) + t.substr(1);
    std::replace(joined.begin(), joined.end(), '\\', '/');
  } else if (t.starts_with('~')) {
    // Another account's home folder (~ann) or a folder the shell remembers
    // (~-, ~+2): not a folder below the current one.
    return std::nullopt;
  } else if (t.size() >= 2 && t[0] == '/' && is_ascii_letter(t[1]) && (t.size() == 2 || t[2] == '/')) {
    // /c/Users is how Unix-style shells on Windows write C:\Users.
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(t[1])));
    joined = std::string(1, drive) + ":" + t.substr(2);
    if (joined.size() == 2) joined += "/";
  } else if (t.starts_with('/')) {
    return std::nullopt;
  } else if (!(t.size() > 1 && t[1] == ':')) {
    if (!current) return std::nullopt;
    std::string base(*current);
    std::replace(base.begin(), base.end(), '\\', '/');
    while (!base.empty() && base.back() == '/') base.pop_back();
    joined = base + "/" + t;
  } else {
    joined = t;
  }
  std::string out = normalize_parts(joined);
  if (out.size() == 2 && out[1] == ':') out += "/";
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

FolderVerdict command_leaves_project(std::string_view command, std::string_view working_folder,
                                     std::optional<std::string_view> home_folder) {
  FolderVerdict v;
  v.start_folder = std::string(working_folder);
  const auto elsewhere = [&](std::string note) {
    FolderVerdict e;
    e.start_folder = std::string(working_folder);
    e.run_folder = std::string(working_folder);
    e.note = std::move(note);
    e.elsewhere = true;
    return e;
  };

  // Every folder change read below names one of these verbs in its text:
  // the two searches as written, and the word test once quotes are taken
  // out. A plain ASCII command with no quote (which could join c"d" into
  // one word), no character that builds a word, and none of the verbs stays
  // where it started, without the searches.
  if (!kQuoteOrWordBuilder.any_in(command) && kFolderVerbs.may_hold(command) == 0) {
    v.run_folder = std::string(working_folder);
    return v;
  }

  std::optional<std::string> current;
  if (!working_folder.empty()) current = std::string(working_folder);
  std::string_view rest = command;
  for (int step = 0; step < 9; ++step) {
    auto m = leading_cd_pattern().find(rest);
    if (!m) return elsewhere("another folder");  // no answer: do not guess
    if (!m->has_value()) break;
    const RegexMatch& match = **m;
    const bool has_target = match.has(1);
    const std::string target = has_target ? std::string(match.group(rest, 1)) : std::string("~");
    std::optional<std::string> next = resolve_cd_target(current, target, home_folder);
    if (!next) {
      return elsewhere(has_target ? std::string(text::strip_quotes(target)) : std::string("another folder"));
    }
    current = std::move(next);
    // What follows is read from its first word, so a tenth step at the
    // start is seen by the later-step test below.
    rest = trim_white_space(rest.substr(match.end()));
  }
  auto later = later_cd_pattern().test(rest);
  if (!later || *later || later_folder_change(rest)) return elsewhere("another folder");
  v.run_folder = current.value_or(std::string());
  return v;
}

}  // namespace korva
