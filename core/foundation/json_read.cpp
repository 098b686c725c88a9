/*
 * Turns a Json tree into typed values, or into a ReadError that carries a message, the position of
 * the offending value and the path leading to it. Scalar readers check kind and range. The record
 * and tagged readers walk a value, call the readers they were handed for its parts, and stop at
 * the first error. An error starts with an empty path where it arises, and the levels it passes
 * through on the way out put their own step in front. The position therefore stays that of the
 * inner value while the path grows outwards.
 */
#include "core/foundation/json_read.hpp"
#include "core/foundation/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korva {

// ---- Errors ----------------------------------------------------------------

std::string ReadError::text() const {
  if (pos.line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(pos.line);
  out += " column ";
  out += std::to_string(pos.column);
  return out;
}

// Joins the steps outermost first. An index step is known by its opening bracket and takes no dot
// before it: "rules", "[2]", "name" gives "rules[2].name".
std::string ReadError::path_text() const {
  std::string out;
  for (const std::string& step : path) {
    if (!out.empty() && !step.starts_with('[')) out.push_back('.');
    out += step;
  }
  return out;
}

namespace detail {

// Inserts at the front because an error travels from the inner value outwards: the step added last
// belongs to the outermost level.
void prepend_path(ReadError& error, std::string step) { error.path.insert(error.path.begin(), std::move(step)); }

void prepend_index(ReadError& error, std::size_t index) {
  prepend_path(error, "[" + std::to_string(index) + "]");
}

// Gives each member the number of its key among the distinct keys, counted in order of first
// appearance. Keys a, b, a give slots 0, 1, 0 and a slot_count of 2.
std::vector<std::size_t> map_slots(const Json::Object& members, std::size_t& slot_count) {
  std::vector<std::size_t> slots(members.size());
  // The views borrow the keys held in `members`, which stays unchanged while the map lives.
  std::unordered_map<std::string_view, std::size_t> first_slot;
  first_slot.reserve(members.size());
  slot_count = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // For a repeated key try_emplace leaves the earlier entry alone, so the first slot is reused
    // and the count does not move.
    auto [it, inserted] = first_slot.try_emplace(members[i].first, slot_count);
    if (inserted) ++slot_count;
    slots[i] = it->second;
  }
  return slots;
}

}  // namespace detail

namespace {

// A float the way the texts show one: every digit of the shortest form that
// reads back to the same value, in plain decimal without an exponent, and
// at least one digit after the point ("12.0", "0.00000015", "-0.0").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss. The sign is
  // written here and then dropped from d, so the digits below come without one.
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  char buf[40];
  // The shortest scientific form of a double has at most 17 digits, a point and a short exponent,
  // so it fits the buffer. It has an 'e' for every finite value and no terminating zero.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_at; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  // from_chars accepts a minus sign but not a plus; left in place, the plus would stop the parse
  // and exp10 would stay 0.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
  // Scientific form has one digit before its point, hence the 1. 1.5e-07 has digits "15" and point
  // -6: six zeros follow "0.", giving 0.00000015. 1.25e+01 has digits "125" and point 2, giving
  // 12.5. 1e+20 has point 21 and one digit, so 20 zeros are appended before ".0".
  const long point = static_cast<long>(exp10) + 1;  // digits before the point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

template <class I>
std::string integer_found(I n) {
  return "integer `" + std::to_string(n) + "`";
}

// Keeps the integer in its own 64-bit type, so the message shows the number as found: "invalid
// value: integer `300`, expected u8".
template <class I>
ReadError out_of_range(I n, std::string_view width, JsonPos pos) {
  std::string message = "invalid value: " + integer_found(n) + ", expected ";
  message += width;
  return ReadError{std::move(message), pos, {}};
}

template <class U>
ReadResult<U> read_unsigned(const Json& v, std::string_view width) {
  switch (v.type()) {
    case Json::Type::Uint:
      // The comparison is made before narrowing; cast first, 300 would become 44 as a u8 and pass.
      if (v.as_uint() > std::numeric_limits<U>::max()) return std::unexpected(out_of_range(v.as_uint(), width, v.pos()));
      return static_cast<U>(v.as_uint());
    case Json::Type::Int:
      // Values built in memory from signed integers may be non-negative.
      if (v.as_int() < 0) return std::unexpected(out_of_range(v.as_int(), width, v.pos()));
      // Negative numbers are gone by now, so the cast to unsigned keeps the value.
      if (static_cast<std::uint64_t>(v.as_int()) > std::numeric_limits<U>::max()) {
        return std::unexpected(out_of_range(v.as_int(), width, v.pos()));
      }
      return static_cast<U>(v.as_int());
    default:
      return std::unexpected(invalid_type(v, width));
  }
}

template <class I>
ReadResult<I> read_signed(const Json& v, std::string_view width) {
  switch (v.type()) {
    case Json::Type::Int:
      if (v.as_int() < std::numeric_limits<I>::min() || v.as_int() > std::numeric_limits<I>::max()) {
        return std::unexpected(out_of_range(v.as_int(), width, v.pos()));
      }
      return static_cast<I>(v.as_int());
    // Non-negative numbers read from text arrive here even when the target is signed. The maximum
    // is cast to unsigned so that both sides are compared as such.
    case Json::Type::Uint:
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(out_of_range(v.as_uint(), width, v.pos()));
      }
      return static_cast<I>(v.as_uint());
    default:
      return std::unexpected(invalid_type(v, width));
  }
}

// The index is the position in `names`, and it is what callers get back as the variant, so the
// order of the names matters. With equal names the first wins.
std::optional<std::size_t> index_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// The "found" half of a type error. Scalars show their value, arrays and objects only their kind,
// so nested content never enters the message.
std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::Type::Null: return "unit value";
    case Json::Type::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Json::Type::Int: return integer_found(value.as_int());
    case Json::Type::Uint: return integer_found(value.as_uint());
    case Json::Type::Float: return "floating point `" + float_text(value.as_float()) + "`";
    case Json::Type::String: {
      std::string out = "string ";
      append_debug_quoted(out, value.as_string());
      return out;
    }
    case Json::Type::Array: return "sequence";
    case Json::Type::Object: return "map";
  }
  // Every enumerator returns above; this only gives the function a result on all paths.
  return "unit value";
}

ReadError invalid_type(const Json& found, std::string_view expectation) {
  std::string message = "invalid type: " + describe_found(found) + ", expected ";
  message += expectation;
  return ReadError{std::move(message), found.pos(), {}};
}

// An absent field has no position of its own, so the caller passes the one to report; the readers
// here use that of the enclosing value.
ReadError missing_field(std::string_view name, JsonPos pos) {
  std::string message = "missing field `";
  message += name;
  message += '`';
  return ReadError{std::move(message), pos, {}};
}

ReadError duplicate_field(std::string_view name, JsonPos pos) {
  std::string message = "duplicate field `";
  message += name;
  message += '`';
  return ReadError{std::move(message), pos, {}};
}

ReadError invalid_length(std::size_t n, std::string_view expectation, JsonPos pos) {
  std::string message = "invalid length " + std::to_string(n) + ", expected ";
  message += expectation;
  return ReadError{std::move(message), pos, {}};
}

ReadError trailing_characters(JsonPos pos) { return ReadError{"trailing characters", pos, {}}; }

// The wording follows the number of names: one gives "expected `a`", two give "expected `a` or
// `b`", more give "expected one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names, JsonPos pos) {
  std::string message = "unknown variant `";
  message += name;
  message += "`, ";
  auto quoted = [&message](std::string_view n) {
    message += '`';
    message += n;
    message += '`';
  };
  if (names.empty()) {
    message += "there are no variants";
  } else if (names.size() == 1) {
    message += "expected ";
    quoted(names[0]);
  } else if (names.size() == 2) {
    message += "expected ";
    quoted(names[0]);
    message += " or ";
    quoted(names[1]);
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) message += ", ";
      quoted(names[i]);
    }
  }
  return ReadError{std::move(message), pos, {}};
}

// ---- Scalars ---------------------------------------------------------------

ReadResult<std::string> read_string(const Json& v) {
  // Nothing is converted: a number or a boolean is refused, not turned into text.
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

ReadResult<bool> read_bool(const Json& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

ReadResult<std::uint8_t> read_u8(const Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
ReadResult<std::uint16_t> read_u16(const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
ReadResult<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
ReadResult<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
ReadResult<std::int32_t> read_i32(const Json& v) { return read_signed<std::int32_t>(v, "i32"); }
ReadResult<std::int64_t> read_i64(const Json& v) { return read_signed<std::int64_t>(v, "i64"); }

ReadResult<double> read_f64(const Json& v) {
  switch (v.type()) {
    case Json::Type::Float: return v.as_float();
    // Integers are accepted as floats. Beyond 2^53 not every integer has a double of its own, so
    // 9007199254740993 becomes 9007199254740992.
    case Json::Type::Int: return static_cast<double>(v.as_int());
    case Json::Type::Uint: return static_cast<double>(v.as_uint());
    default: return std::unexpected(invalid_type(v, "f64"));
  }
}

ReadResult<std::size_t> read_enum(const Json& v, std::span<const std::string_view> names,
                                  std::string_view expectation) {
  if (v.is_string()) {
    // The plain form, such as "deny"; the result is the index of the name.
    if (auto i = index_of(v.as_string(), names)) return *i;
    return std::unexpected(unknown_variant(v.as_string(), names, v.pos()));
  }
  if (v.is_object()) {
    // {"deny": null}: the name as the single key, nothing as its value. The
    // name is judged first, then its value, then what else the object holds.
    const Json::Object& members = v.as_object();
    // Must come before front(), which is undefined on an empty vector.
    if (members.empty()) {
      return std::unexpected(ReadError{"invalid value: map, expected map with a single key", v.pos(), {}});
    }
    const auto& [name, content] = members.front();
    const auto i = index_of(name, names);
    // Keys carry no position, so an unknown name is reported at the value that belongs to it.
    if (!i) return std::unexpected(unknown_variant(name, names, content.pos()));
    if (!content.is_null()) return std::unexpected(invalid_type(content, "unit"));
    if (members.size() > 1) {
      return std::unexpected(ReadError{"invalid value: map, expected map with a single key", v.pos(), {}});
    }
    return *i;
  }
  return std::unexpected(invalid_type(v, expectation));
}

// ---- Records ---------------------------------------------------------------

std::optional<ReadError> read_record(const Json& v, std::string_view expectation,
                                     std::initializer_list<FieldSpec> fields) {
  // An initializer_list has no indexing, so the fields are reached through a pointer to the first.
  const FieldSpec* const declared = fields.begin();
  const std::size_t count = fields.size();

  if (v.is_array()) {
    const Json::Array& elements = v.as_array();
    // In the array form element i belongs to declared field i, so the order of `fields` is part of
    // the format.
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= elements.size()) {
        // Only a defaulted field may be missing here; an optional one needs at least a null in its
        // place. With a required, b defaulted, c required and one element present, b is passed
        // over and c is reported as length 2.
        if (declared[i].presence == Presence::Defaulted) continue;
        // The number is the field's place, as the field-by-field reader of
        // the array form counts it: the elements present, unless defaulted
        // fields were passed over before.
        std::string with = std::string(expectation) + " with " + std::to_string(count) +
                           (count == 1 ? " element" : " elements");
        return invalid_length(i, with, v.pos());
      }
      // The field's reader is not called for this null. For other kinds of presence a null goes to
      // the reader like any value.
      if (declared[i].presence == Presence::Optional && elements[i].is_null()) continue;
      if (auto error = declared[i].read(elements[i])) {
        detail::prepend_index(*error, i);
        return error;
      }
    }
    // Surplus elements are judged only after all declared fields have been read, and the first of
    // them gives the position.
    if (elements.size() > count) return trailing_characters(elements[count].pos());
    return std::nullopt;
  }

  if (!v.is_object()) return invalid_type(v, expectation);

  std::vector<bool> seen(count, false);
  for (const auto& [key, value] : v.as_object()) {
    std::size_t f = 0;
    while (f < count && declared[f].name != key) ++f;
    if (f == count) continue;  // unknown keys are skipped, whatever they hold
    // A repeated member is refused before its value is looked at; like a
    // missing one it is reported at the object that holds it.
    if (seen[f]) return duplicate_field(declared[f].name, v.pos());
    // Marked before the null check, so an explicit null counts as seen and a second member with
    // the same key is still a duplicate.
    seen[f] = true;
    if (declared[f].presence == Presence::Optional && value.is_null()) continue;  // null is absent
    if (auto error = declared[f].read(value)) {
      detail::prepend_path(*error, std::string(declared[f].name));
      return error;
    }
  }
  // Goes by declared order, so of several missing fields the first declared is reported, whatever
  // the document's order. Unlike in the array form, an optional field may be left out here.
  for (std::size_t f = 0; f < count; ++f) {
    if (!seen[f] && declared[f].presence == Presence::Required) return missing_field(declared[f].name, v.pos());
  }
  return std::nullopt;
}

// ---- Tagged values ---------------------------------------------------------

namespace {

// The tag names the variant: a string holding one of the names.
ReadResult<std::size_t> read_tag(const Json& tag, std::span<const std::string_view> names) {
  // The variant is given by name only; a number is a type error even if it would be a usable
  // index.
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  if (auto i = index_of(tag.as_string(), names)) return *i;
  return std::unexpected(unknown_variant(tag.as_string(), names, tag.pos()));
}

}  // namespace

ReadResult<Tagged> read_tagged(const Json& v, std::string_view expectation, std::string_view tag_key,
                               std::string_view content_key, std::span<const std::string_view> names,
                               const TaggedContentReader& read_content) {
  // t.content will point into `v`, so `v` must stay alive and unchanged for as long as the result
  // is used.
  Tagged t;
  t.pos = v.pos();
  t.content_key = content_key;

  if (v.is_array()) {
    // [name, content]: the content is read as soon as it comes; a third
    // element is judged only after it.
    const Json::Array& elements = v.as_array();
    if (elements.empty()) return std::unexpected(invalid_length(0, expectation, v.pos()));
    auto index = read_tag(elements[0], names);
    if (!index) {
      // Only the tag gets its path step here; an error from read_content is passed on as it comes,
      // in both forms.
      detail::prepend_index(index.error(), 0);
      return std::unexpected(std::move(index.error()));
    }
    if (elements.size() < 2) return std::unexpected(invalid_length(1, expectation, v.pos()));
    t.index = *index;
    t.content = &elements[1];
    // The reader may be empty, in which case the content is left for the caller to look at.
    if (read_content) {
      if (auto error = read_content(t)) return std::unexpected(std::move(*error));
    }
    if (elements.size() > 2) return std::unexpected(trailing_characters(elements[2].pos()));
    return t;
  }

  if (!v.is_object()) return std::unexpected(invalid_type(v, expectation));

  // Members in document order. The content may come before the tag: it is
  // then held as it stands and read once the tag has named the variant.
  bool have_tag = false;
  bool content_read = false;
  for (const auto& [key, value] : v.as_object()) {
    if (key == tag_key) {
      if (have_tag) return std::unexpected(duplicate_field(tag_key, v.pos()));
      auto index = read_tag(value, names);
      if (!index) {
        detail::prepend_path(index.error(), std::string(tag_key));
        return std::unexpected(std::move(index.error()));
      }
      have_tag = true;
      t.index = *index;
    } else if (key == content_key) {
      // The pointer tells absent from null: a content of null still sets it, so a second content
      // key is refused even then.
      if (t.content != nullptr) return std::unexpected(duplicate_field(content_key, v.pos()));
      t.content = &value;
    } else {
      continue;  // other keys are skipped
    }
    // Runs at whichever member completes the pair, and content_read keeps later members from
    // running it again. Since the tag must come first, content that precedes a bad tag is never
    // read and the tag's error is the one reported.
    if (have_tag && t.content != nullptr && !content_read) {
      content_read = true;
      if (read_content) {
        if (auto error = read_content(t)) return std::unexpected(std::move(*error));
      }
    }
  }
  if (!have_tag) return std::unexpected(missing_field(tag_key, v.pos()));
  // Reached with a tag but no content. The reader is still called, with t.content null, so that it
  // can decide whether this variant needs one; it must be ready for that null.
  if (!content_read && read_content) {
    if (auto error = read_content(t)) return std::unexpected(std::move(*error));
  }
  return t;
}

// Without a reader the whole value is checked first, so a repeated key or a surplus element is
// reported before anything wrong inside the content.
ReadResult<Tagged> read_tagged(const Json& v, std::string_view expectation, std::string_view tag_key,
                               std::string_view content_key, std::span<const std::string_view> names) {
  return read_tagged(v, expectation, tag_key, content_key, names, TaggedContentReader());
}

// For variants that carry nothing: absent content and an explicit null both pass, anything else is
// a type error placed under the content key if there is one.
std::optional<ReadError> expect_unit_content(const Tagged& t, std::string_view unit_expectation) {
  if (t.content == nullptr || t.content->is_null()) return std::nullopt;
  ReadError error = invalid_type(*t.content, unit_expectation);
  if (!t.content_key.empty()) detail::prepend_path(error, std::string(t.content_key));
  return error;
}

// Only absence is an error, reported at the tagged value as a whole. A null is handed back like
// other content, for the caller to judge.
ReadResult<const Json*> expect_content(const Tagged& t, std::string_view content_key) {
  if (t.content == nullptr) return std::unexpected(missing_field(content_key, t.pos));
  return t.content;
}

}  // namespace korva
