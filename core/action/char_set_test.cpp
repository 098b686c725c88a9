#include "core/action/char_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korva {
namespace {

// Every answer is the one std::string_view::find_first_of gives, for sets
// searched byte by byte (up to four) and by table (more), from every start.
TEST(CharSet, FindsWhatFindFirstOfFinds) {
  const std::vector<std::string> texts = {
      "",  "a", "<", "git status --short && ls -la src", "cat <<EOF > out.txt", "(cd x; ls) | sh",
      "x\xff\x80y", std::string("a\0b>c", 5), "$(rm -rf ~)`id`", "'\"\\", "no special bytes at all here"};
  constexpr CharSet two("<>");
  constexpr CharSet three("$`'");
  constexpr CharSet four("(){}");
  constexpr CharSet many("(){}<>;&|'\"`$=\\");
  constexpr CharSet high("\xff");
  const std::pair<const CharSet*, std::string_view> sets[] = {
      {&two, "<>"}, {&three, "$`'"}, {&four, "(){}"}, {&many, "(){}<>;&|'\"`$=\\"}, {&high, "\xff"}};
  for (const std::string& text : texts) {
    for (const auto& [set, chars] : sets) {
      for (std::size_t from = 0; from <= text.size() + 1; ++from) {
        EXPECT_EQ(find_any(text, *set, from), std::string_view(text).find_first_of(chars, from))
            << "text '" << text << "' set '" << chars << "' from " << from;
      }
      EXPECT_EQ(has_any(text, *set), std::string_view(text).find_first_of(chars) != std::string_view::npos);
    }
  }
}

TEST(CharSet, SmallSetsKeepTheirBytesAndLargeOnesATable) {
  constexpr CharSet small("ab");
  static_assert(small.count() == 2 && small.has('a') && small.has('b') && !small.has('c'));
  constexpr CharSet large("abcde");
  static_assert(large.count() == 0 && large.has('e') && !large.has('f'));
  constexpr CharSet none("");
  EXPECT_EQ(find_any("abc", none), std::string_view::npos);
}

}  // namespace
}  // namespace korva
