#pragma once
// The JSON forms of enumerations, shared by every record that carries one:
// the action kind's reader and writers, and the helpers the readers of plain
// and tagged enumerations are built from, so that every such reader gives
// the same error texts.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"

namespace korva {

ReadResult<ActionKind> read_action_kind(const Json& v);
// The wire name as a JSON string.
Json action_kind_serialize(ActionKind kind);
// The wire name, or null when absent.
Json action_kind_opt_serialize(const std::optional<ActionKind>& kind);

// Adds the member `kind` with this text to an object being built.
void serialize_kind_field(Json& object, std::string_view kind);

// A plain enumeration in JSON is a string or an object holding one member,
// so a value of any other type is described against both.
inline constexpr std::string_view kEnumExpectation = "string or map";

template <class E, std::size_t N>
ReadResult<E> read_plain_enum(const Json& v, const std::array<std::string_view, N>& names) {
  auto index = read_enum(v, std::span<const std::string_view>(names), kEnumExpectation);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// "unit variant Type::Value": what a tagged value without data was expected
// to look like, in the error of a reader that found data.
std::string unit_expectation(std::string_view type, std::string_view value);

// Reads the content of a tagged value that carries data; it must have come.
// A failure inside the content is reported at the content member.
template <class T, class F>
ReadResult<T> read_tagged_content(const Tagged& tagged, F&& read_one) {
  auto content = expect_content(tagged, tagged.content_key);
  if (!content) return std::unexpected(std::move(content.error()));
  auto value = read_one(**content);
  if (!value) {
    ReadError err = std::move(value.error());
    err.path.insert(err.path.begin(), std::string(tagged.content_key));
    return std::unexpected(std::move(err));
  }
  return std::move(*value);
}

}  // namespace korva
