#pragma once
// Trimming names and paths that the user typed. Bytes are kept as they are: a path that is not
// UTF-8 must still name the same file after trimming.

#include <string>
#include <string_view>

namespace pelko::kit {

// Without the spaces, tabs and line breaks (LF, VT, FF, CR) at both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace pelko::kit
