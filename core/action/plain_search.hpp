#pragma once
// A quick look that lets a pattern search be skipped when its answer is
// sure to be "no match".

#include <initializer_list>
#include <string_view>

namespace korva::text {

// Whether a search for a pattern can be skipped as surely finding nothing:
// the text is short plain ASCII and holds none of the needles, one of which
// every match of the pattern contains. Short, so that the search could not
// have run out of its work bound (which would count as a match); ASCII, so
// that no Unicode case folding (the Kelvin sign for 'k', the long s for 's')
// can make a match the needles miss. With `fold_case` the needles are given
// in lower case and compared without regard to ASCII case.
bool surely_lacks(std::string_view text, std::initializer_list<std::string_view> needles, bool fold_case);

}  // namespace korva::text
