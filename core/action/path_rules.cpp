#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/action/name_shapes.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_class_parts.hpp"
#include "core/action/path_lists.hpp"

// The secret and persistence lists compiled for matching against the text
// of a path: each row split into its parts once, and the rows indexed by
// the plain name a path must hold to meet them.

namespace korva {
namespace path_parts {
namespace {

// One part of a rule: "**", or a name with at most one '*'.
struct RulePart {
  std::string_view text;
  bool any_depth = false;
  std::size_t star = std::string_view::npos;
};

struct CompiledRule {
  std::vector<RulePart> parts;
  // The rule's last part that is a plain name: a path can meet the rule
  // only when one of its parts is that name. Empty when every part holds a
  // wildcard.
  std::string_view needed;
  // "**/" and one name: only the path's last part can meet it.
  bool last_part_only = false;
};

CompiledRule compile_rule(std::string_view pattern) {
  CompiledRule out;
  const PathParts parts(pattern);
  for (const std::string_view part : parts.parts()) {
    RulePart r;
    r.text = part;
    r.any_depth = part == "**";
    if (!r.any_depth) r.star = part.find('*');
    if (!r.any_depth && r.star == std::string_view::npos && !part.empty()) out.needed = part;
    out.parts.push_back(r);
  }
  out.last_part_only = out.parts.size() == 2 && out.parts[0].any_depth && !out.parts[1].any_depth;
  return out;
}

bool part_matches(const RulePart& rule, std::string_view part) {
  if (rule.star == std::string_view::npos) return rule.text == part;
  const std::string_view head = rule.text.substr(0, rule.star);
  const std::string_view tail = rule.text.substr(rule.star + 1);
  return part.size() >= head.size() + tail.size() && part.starts_with(head) && part.ends_with(tail);
}

bool block_at(std::span<const RulePart> block, std::span<const std::string_view> parts, std::size_t at) {
  if (at + block.size() > parts.size()) return false;
  for (std::size_t k = 0; k < block.size(); ++k) {
    if (!part_matches(block[k], parts[at + k])) return false;
  }
  return true;
}

// The rule against the parts: the first run of fixed parts anchored at the
// start, the last at the end, those between at their first place. That
// first place is as good as any later one, as each "**" takes any number
// of parts.
bool compiled_matches(const CompiledRule& rule, std::span<const std::string_view> parts) {
  if (rule.last_part_only) return !parts.empty() && part_matches(rule.parts[1], parts.back());
  const std::span<const RulePart> r = rule.parts;
  const auto next_marker = [&r](std::size_t from) {
    while (from < r.size() && !r[from].any_depth) ++from;
    return from;
  };
  std::size_t end = next_marker(0);
  if (end == r.size()) return parts.size() == r.size() && block_at(r, parts, 0);
  if (!block_at(r.subspan(0, end), parts, 0)) return false;
  std::size_t p = end;
  std::size_t i = end;
  while (true) {
    const std::size_t next = next_marker(i + 1);
    const std::size_t length = next - (i + 1);
    const std::span<const RulePart> block = r.subspan(i + 1, length);
    if (next == r.size()) {
      // A "**" at the end stands for what lies inside: one part or more.
      if (length == 0) return parts.size() > p;
      return parts.size() >= p + length && block_at(block, parts, parts.size() - length);
    }
    std::size_t q = p;
    while (q + length <= parts.size() && !block_at(block, parts, q)) ++q;
    if (q + length > parts.size()) return false;
    p = q + length;
    i = next;
  }
}

struct CompiledList {
  std::vector<CompiledRule> rules;
  std::vector<CompiledRule> contents;  // the same with "/**" added, for rows with contents
  std::vector<bool> has_contents;
  // The rows by the plain name a path must hold to meet them, and the rows
  // that need no such name: a path is held only against the rows that its
  // own parts can meet.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_needed;
  std::vector<std::size_t> always;
  // The first bytes and lengths of the needed names: a part whose first
  // byte and length no needed name has is not looked up.
  NameShapes needed_shapes;
  // Every row that needs no name reads only the path's last part ("**/"
  // and one name, its contents not counted).
  bool always_last_part_only = true;
  // For those rows (when there are at most 64 of them), the rows a last
  // part may meet by its first byte and by its last byte, one bit for each
  // row of `always`: a row whose name begins with a fixed text needs that
  // text's first byte, one that ends with one needs its last byte.
  bool always_by_bytes = false;
  std::array<std::uint64_t, 256> always_by_first{};
  std::array<std::uint64_t, 256> always_by_last{};
};

CompiledList compile_list(std::span<const PathRule> rows) {
  CompiledList out;
  for (const PathRule& row : rows) {
    const std::size_t k = out.rules.size();
    out.rules.push_back(compile_rule(row.pattern));
    CompiledRule inside = compile_rule(row.pattern);
    inside.parts.push_back(RulePart{"**", true});
    inside.last_part_only = false;
    out.contents.push_back(std::move(inside));
    out.has_contents.push_back(row.contents);
    const std::string_view needed = out.rules.back().needed;
    if (needed.empty()) {
      out.always.push_back(k);
      out.always_last_part_only = out.always_last_part_only && out.rules.back().last_part_only && !row.contents;
    } else {
      out.by_needed[needed].push_back(k);
      out.needed_shapes.add(needed);
    }
  }
  out.always_by_bytes = out.always_last_part_only && out.always.size() <= 64;
  for (std::size_t bit = 0; out.always_by_bytes && bit < out.always.size(); ++bit) {
    const RulePart& name = out.rules[out.always[bit]].parts[1];
    const std::string_view head = name.text.substr(0, name.star);
    const std::string_view tail =
        name.star == std::string_view::npos ? std::string_view() : name.text.substr(name.star + 1);
    const std::uint64_t mask = std::uint64_t{1} << bit;
    for (std::size_t b = 0; b < 256; ++b) {
      if (head.empty() || static_cast<unsigned char>(head.front()) == b) out.always_by_first[b] |= mask;
      if (tail.empty() || static_cast<unsigned char>(tail.back()) == b) out.always_by_last[b] |= mask;
    }
  }
  return out;
}

const CompiledList& compiled_secret_list() {
  static const CompiledList list = compile_list(secret_path_rules());
  return list;
}

const CompiledList& compiled_persistence_list() {
  static const CompiledList list = compile_list(persistence_path_rules());
  return list;
}

// Whether a path's last part meets a row that needs no name, when every
// such row reads the last part alone (always_last_part_only).
bool last_part_meets_always(const CompiledList& list, std::string_view last) {
  if (!list.always_by_bytes) {
    for (std::size_t k : list.always) {
      if (part_matches(list.rules[k].parts[1], last)) return true;
    }
    return false;
  }
  // Most last parts can meet none of the rows or one.
  std::uint64_t rows = ~std::uint64_t{0};
  if (!last.empty()) {
    rows = list.always_by_first[static_cast<unsigned char>(last.front())] &
           list.always_by_last[static_cast<unsigned char>(last.back())];
  }
  for (; rows != 0; rows &= rows - 1) {
    const auto bit = static_cast<std::size_t>(std::countr_zero(rows));
    if (bit >= list.always.size()) break;
    if (part_matches(list.rules[list.always[bit]].parts[1], last)) return true;
  }
  return false;
}

bool list_matches(const CompiledList& list, std::span<const std::string_view> parts) {
  const auto row_matches = [&](std::size_t k) {
    return compiled_matches(list.rules[k], parts) || (list.has_contents[k] && compiled_matches(list.contents[k], parts));
  };
  if (list.always_last_part_only) {
    if (!parts.empty() && last_part_meets_always(list, parts.back())) return true;
  } else {
    for (std::size_t k : list.always) {
      if (row_matches(k)) return true;
    }
  }
  // Most rows name a file or folder that the path does not hold at all.
  for (const std::string_view part : parts) {
    if (part.empty() || !list.needed_shapes.may_hold(part)) continue;
    const auto rows = list.by_needed.find(part);
    if (rows == list.by_needed.end()) continue;
    for (std::size_t k : rows->second) {
      if (row_matches(k)) return true;
    }
  }
  return false;
}

// list_matches for the parts of a text, which are kept only when a row may
// need them: where no part is a name some row needs and the other rows
// read only the last part, that part alone is held against them.
bool text_matches(const CompiledList& list, std::string_view text) {
  const auto all_parts = [&] {
    const PathParts parts(text);
    return list_matches(list, parts.parts());
  };
  if (!list.always_last_part_only) return all_parts();
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && p[i] != '/') continue;
    const std::string_view part(p + start, i - start);
    start = i + 1;
    if (part.empty() || !list.needed_shapes.may_hold(part)) continue;
    if (list.by_needed.contains(part)) return all_parts();
  }
  return last_part_meets_always(list, last_part(text));
}

}  // namespace

bool on_secret_list(std::span<const std::string_view> parts) { return list_matches(compiled_secret_list(), parts); }

bool text_on_secret_list(std::string_view text) { return text_matches(compiled_secret_list(), text); }

bool on_persistence_list(std::span<const std::string_view> parts) {
  return list_matches(compiled_persistence_list(), parts);
}

}  // namespace path_parts

using path_parts::PathParts;

bool is_persistence_path(std::string_view text) {
  return path_parts::text_matches(path_parts::compiled_persistence_list(), text);
}

bool path_rule_matches(const PathRule& rule, std::string_view text) {
  using namespace path_parts;
  const PathParts parts(text);
  if (compiled_matches(compile_rule(rule.pattern), parts.parts())) return true;
  if (!rule.contents) return false;
  CompiledRule inside = compile_rule(rule.pattern);
  inside.parts.push_back(RulePart{"**", true});
  inside.last_part_only = false;
  return compiled_matches(inside, parts.parts());
}

}  // namespace korva
