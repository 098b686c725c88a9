#pragma once
// Templates of the record-reading toolkit; included at the end of
// json_read.hpp, never on its own.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace detail {

// Puts one step in front of an error's path as it travels outwards.
void prepend_path(ReadError& error, std::string step);
void prepend_index(ReadError& error, std::size_t index);

// For a map read with read_map: the slot of each member in the result, in
// document order of first appearance, so that a repeated key lands on the
// slot of its first appearance. `slot_count` gives the number of slots.
std::vector<std::size_t> map_slots(const Json::Object& members, std::size_t& slot_count);

// Wraps a reader of one value into the store-on-success form FieldSpec uses.
template <class T, class F>
std::function<std::optional<ReadError>(const Json&)> store_into(T& out, F&& read_one) {
  return [&out, read = std::decay_t<F>(std::forward<F>(read_one))](const Json& v) mutable -> std::optional<ReadError> {
    auto r = std::invoke(read, v);
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
  };
}

}  // namespace detail

template <class T, class F>
ReadResult<std::vector<T>> read_list(const Json& v, F&& read_one) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  const Json::Array& elements = v.as_array();
  std::vector<T> out;
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto r = std::invoke(read_one, elements[i]);
    if (!r) {
      ReadError e = std::move(r.error());
      detail::prepend_index(e, i);
      return std::unexpected(std::move(e));
    }
    out.emplace_back(std::move(*r));
  }
  return out;
}

template <class T, class F>
ReadResult<std::pair<T, T>> read_pair(const Json& v, F&& read_one) {
  constexpr std::string_view kExpectation = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(invalid_type(v, kExpectation));
  const Json::Array& elements = v.as_array();
  // Elements are read before the length is judged, as a streaming reader
  // would meet them: ["x"] fails on "x", [1] on its length.
  std::optional<T> parts[2];
  for (std::size_t i = 0; i < 2 && i < elements.size(); ++i) {
    auto r = std::invoke(read_one, elements[i]);
    if (!r) {
      ReadError e = std::move(r.error());
      detail::prepend_index(e, i);
      return std::unexpected(std::move(e));
    }
    parts[i].emplace(std::move(*r));
  }
  if (elements.size() < 2) return std::unexpected(invalid_length(elements.size(), kExpectation, v.pos()));
  if (elements.size() > 2) return std::unexpected(trailing_characters(elements[2].pos()));
  return std::pair<T, T>(std::move(*parts[0]), std::move(*parts[1]));
}

template <class T, class F>
ReadResult<std::vector<std::pair<std::string, T>>> read_map(const Json& v, F&& read_one) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  const Json::Object& members = v.as_object();
  std::size_t slot_count = 0;
  const std::vector<std::size_t> slots = detail::map_slots(members, slot_count);
  // Every value is read, an overwritten one too, so a bad value fails the
  // read wherever it stands.
  std::vector<std::optional<T>> values(slot_count);
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto r = std::invoke(read_one, members[i].second);
    if (!r) {
      ReadError e = std::move(r.error());
      detail::prepend_path(e, members[i].first);
      return std::unexpected(std::move(e));
    }
    values[slots[i]].emplace(std::move(*r));
  }
  std::vector<std::pair<std::string, T>> out;
  out.reserve(slot_count);
  std::vector<bool> placed(slot_count, false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::size_t s = slots[i];
    if (placed[s]) continue;
    placed[s] = true;
    out.emplace_back(members[i].first, std::move(*values[s]));
  }
  return out;
}

template <class T, class F>
FieldSpec required(std::string_view name, T& out, F&& read_one) {
  return FieldSpec{name, Presence::Required, detail::store_into(out, std::forward<F>(read_one))};
}

template <class T, class F>
FieldSpec optional(std::string_view name, std::optional<T>& out, F&& read_one) {
  auto read = [&out, reader = std::decay_t<F>(std::forward<F>(read_one))](const Json& v) mutable
      -> std::optional<ReadError> {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    auto r = std::invoke(reader, v);
    if (!r) return std::move(r.error());
    out.emplace(std::move(*r));
    return std::nullopt;
  };
  return FieldSpec{name, Presence::Optional, std::move(read)};
}

template <class T, class F>
FieldSpec defaulted(std::string_view name, T& out, F&& read_one) {
  return FieldSpec{name, Presence::Defaulted, detail::store_into(out, std::forward<F>(read_one))};
}

template <class T, class F>
ReadResult<T> read_from_text(std::string_view text, F&& read) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::invoke(read, *value);
}

}  // namespace korva
