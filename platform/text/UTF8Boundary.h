#pragma once
// Where UTF-8 text may be cut: never inside a character, so that neither part holds half of one.

#include <cstddef>
#include <string_view>

namespace pelko::platform {

// The last place at or before `at` where a character starts, or the text's end when `at` lies
// there or past it: text cut there keeps each of its characters whole. A byte that continues no
// character (text that is not UTF-8) is stepped over as part of the one before it, back to the
// text's start at most.
std::size_t utf8BoundaryAtOrBefore(std::string_view text, std::size_t at);

}  // namespace pelko::platform
