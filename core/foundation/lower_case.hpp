#pragma once
// The one full Unicode lower-casing of the system, for the text the
// classifiers and the broker compare: paths, host and tool names,
// command names and command segments.

#include <string>
#include <string_view>

#include "core/foundation/ascii_text.hpp"

namespace korva {

// The text lower-cased with the full Unicode mappings (one character may
// become several, and a final capital sigma becomes the final form). Pure
// ASCII takes a fast path. Bytes that are not valid UTF-8 are kept as they
// are, so text from a command line never loses its shape.
std::string lower_case(std::string_view text);

// The text lower-cased as lower_case does it, held in place when it is
// short ASCII, as most command words and segments are, so that lowering
// takes no memory from the heap.
class LowerCased {
 public:
  LowerCased() = default;
  explicit LowerCased(std::string_view text) { assign(text); }
  LowerCased(const LowerCased&) = delete;
  LowerCased& operator=(const LowerCased&) = delete;

  std::string_view view() const { return long_.empty() ? std::string_view(short_, size_) : std::string_view(long_); }
  operator std::string_view() const { return view(); }
  // Holds the text lower-cased in place of what was held.
  void assign(std::string_view text);

 private:
  static constexpr std::size_t kShort = 120;
  char short_[kShort];
  std::size_t size_ = 0;
  std::string long_;
};

}  // namespace korva
