// korva-api-paths-gen: writes the page's list of the service paths it may
// call (desktop/web/src/shell/api-paths.gen.ts) from the service's route
// table, to standard output, or to the file named as its one argument.
//
// A path is listed when its row is reached by the page at all, and so is
// every path with a row under a family the page reaches. Each gets one key:
// the path's segments after "/v1/" in lowerCamel, hyphens splitting words
// too, with the `{name}` segments left out; when two paths would share a
// key, each that has `{name}` segments has their names added. The value is
// the path after "/v1", `{name}` segments as written.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/route_table.hpp"

namespace {

using korva::PageReach;

struct Row {
  std::string_view path;
  PageReach page;
};

constexpr Row kRows[] = {
#define KORVA_GEN_ROW(method, path, query, caller, no_engine, name, handler, page) Row{path, PageReach::page},
    KORVA_API_ROUTES(KORVA_GEN_ROW)
#undef KORVA_GEN_ROW
};

constexpr std::string_view kPrefix = "/v1";

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t mark = text.find(at);
    parts.push_back(text.substr(0, mark));
    if (mark == std::string_view::npos) return parts;
    text.remove_prefix(mark + 1);
  }
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

void add_word(std::string& key, std::string_view word) {
  if (word.empty()) return;
  if (key.empty()) {
    key += word;
  } else {
    key += static_cast<char>(word[0] >= 'a' && word[0] <= 'z' ? word[0] - 'a' + 'A' : word[0]);
    key += word.substr(1);
  }
}

// The key of a path; with `with_params`, the names of its `{name}` segments
// are words of the key too.
std::string path_key(std::string_view path, bool with_params) {
  std::string key;
  std::string_view rest = path.substr(kPrefix.size() + 1);
  for (std::string_view segment : split(rest, '/')) {
    if (is_param(segment)) {
      if (with_params) add_word(key, segment.substr(1, segment.size() - 2));
      continue;
    }
    for (std::string_view word : split(segment, '-')) add_word(key, word);
  }
  return key;
}

bool has_params(std::string_view path) { return path.find('{') != std::string_view::npos; }

// The path a family row covers: its own, or for "/*" the path before it.
std::string_view family_base(std::string_view path) {
  if (path.ends_with("/*")) path.remove_suffix(2);
  return path;
}

bool under(std::string_view path, std::string_view base) {
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

std::vector<std::string_view> page_paths() {
  std::vector<std::string_view> paths;
  const auto add = [&paths](std::string_view path) {
    if (path.ends_with("/*")) return;  // a family's other paths: nothing to call by name
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  };
  for (const Row& row : kRows) {
    if (row.page != PageReach::no) add(row.path);
  }
  for (const Row& family : kRows) {
    if (family.page != PageReach::family) continue;
    for (const Row& row : kRows) {
      if (under(row.path, family_base(family.path))) add(row.path);
    }
  }
  return paths;
}

std::string generate() {
  const std::vector<std::string_view> paths = page_paths();
  std::map<std::string, std::vector<std::string_view>> by_key;
  for (std::string_view path : paths) by_key[path_key(path, false)].push_back(path);
  std::map<std::string, std::string_view> keyed;
  for (const auto& [key, same] : by_key) {
    for (std::string_view path : same) {
      const std::string final_key = same.size() > 1 && has_params(path) ? path_key(path, true) : key;
      if (!keyed.emplace(final_key, path).second) {
        throw std::runtime_error("two paths have the key " + final_key);
      }
    }
  }
  std::ostringstream out;
  out << "// The service paths the page may call, from the service's route table\n"
         "// (core/model/route_table.hpp). Written by korva-api-paths-gen: do not edit;\n"
         "// regenerate with `cmake --build <build folder> --target korva-write-api-paths`.\n"
         "\n"
         "export const apiPath = {\n";
  for (const auto& [key, path] : keyed) {
    out << "  " << key << ": '" << path.substr(kPrefix.size()) << "',\n";
  }
  out << "} as const;\n"
         "\n"
         "export type ApiPath = (typeof apiPath)[keyof typeof apiPath];\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string text = generate();
    if (argc < 2) {
      std::cout << text;
      return std::cout ? 0 : 1;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
      std::cerr << "korva-api-paths-gen: cannot write " << argv[1] << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "korva-api-paths-gen: " << e.what() << "\n";
    return 1;
  }
}
