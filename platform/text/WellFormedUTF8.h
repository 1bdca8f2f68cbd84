#pragma once
// Whether bytes are well-formed UTF-8 (Unicode's definition: no overlong form, no surrogate,
// nothing past U+10FFFF, no sequence cut short), the one check every part of the system uses.

#include <cstddef>
#include <string_view>

namespace pelko::platform {

// The length of the well-formed UTF-8 character starting at `i`, or 0 for a byte that starts none.
std::size_t wellFormedUTF8LengthAt(std::string_view text, std::size_t i);

// The length of the longest start of `text` that is well-formed UTF-8.
std::size_t wellFormedUTF8PrefixLength(std::string_view text);

inline bool isWellFormedUTF8(std::string_view text) {
    return wellFormedUTF8PrefixLength(text) == text.size();
}

}  // namespace pelko::platform
