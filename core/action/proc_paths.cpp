#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/action/path_class_parts.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

// What /proc tells: the folder of the running program, and what a path
// through a process's view of the file system (/proc/<process>/root,
// /proc/<process>/cwd, open files) stands for.

namespace korva::path_parts {
namespace {

using text::contains;
using text::strip_quotes;

// Windows reports some canonical paths with a verbatim prefix; the own
// folders are compared without it.
std::string drop_verbatim_prefix(std::string s) {
  if (s.starts_with("\\\\?\\UNC\\")) return "\\\\" + s.substr(8);
  if (s.starts_with("\\\\?\\")) return s.substr(4);
  return s;
}

}  // namespace

std::optional<std::string> program_folder() {
  std::error_code ec;
  // The kernel already gives the program's canonical path here, so one
  // call answers without walking the folders.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ec.clear();
    exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
  }
  std::string text = drop_verbatim_prefix(exe.string());
  const std::string parent = std::filesystem::path(text).parent_path().string();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// What a path through a process's view of the file system stands for, in
// the agent's terms. /proc/<process>/root/R is R from the root, and
// /proc/<process>/cwd/R is R in the agent's working folder: the look-ups
// here see this service's own process, not the agent's. A path that goes on
// past an open file (/dev/fd/3/.., /proc/self/fd/3/x) leads wherever that
// file lies and cannot be placed.
ProcessView process_view(std::string_view word, const ScopeContext& context, PathUse use) {
  // Most words hold neither folder name, nor quotes or escapes that could
  // hide one.
  static constexpr ByteSet kQuotes("\"'\\");
  if (!contains(word, "proc") && !contains(word, "dev") && !kQuotes.any_in(word)) return {};
  const std::string_view trimmed = trim_white_space(word);
  std::string t = use == PathUse::ShellWord ? read_shell_path_word(trimmed).text : std::string(strip_quotes(trimmed));
  t = slashes_forward(t);
  if (!t.starts_with('/')) return {};
  // Empty and "." parts are dropped (they change nothing); ".." stays for
  // the classification to work out after the view is taken away.
  std::vector<std::string_view> parts;
  for (std::size_t start = 1; start <= t.size();) {
    const std::size_t end = std::min(t.find('/', start), t.size());
    const std::string_view part = std::string_view(t).substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  const auto rest_from = [&parts](std::size_t k) {
    std::string out;
    for (std::size_t i = k; i < parts.size(); ++i) {
      if (!out.empty()) out.push_back('/');
      out += parts[i];
    }
    return out;
  };
  if (parts.size() >= 2 && parts[0] == "dev") {
    const std::string_view second = parts[1];  // the kernel names these in lower case only
    if (second == "fd" && parts.size() > 3) return {true, std::nullopt};
    if ((second == "stdin" || second == "stdout" || second == "stderr") && parts.size() > 2) return {true, std::nullopt};
    return {};
  }
  if (parts.size() < 3 || parts[0] != "proc") return {};
  std::size_t at = 2;
  if (parts[2] == "task" && parts.size() >= 5) at = 4;
  const std::string_view view = parts[at];
  if (view == "fd" || view == "map_files") {
    return parts.size() > at + 2 ? ProcessView{true, std::nullopt} : ProcessView{};
  }
  if (view == "root") return {false, "/" + rest_from(at + 1)};
  if (view == "cwd") {
    const std::optional<std::string> cwd = context.cwd_folder ? context.cwd_folder : context.cwd;
    std::string rest = rest_from(at + 1);
    if (!cwd) return {false, rest.empty() ? std::string(".") : rest};
    return {false, rest.empty() ? *cwd : *cwd + "/" + rest};
  }
  return {};
}

}  // namespace korva::path_parts
