#pragma once
// Byte-level text rules shared by the HTTP builders and parsers: UTF-8 validity, splitting
// and the trimming of header fields.

#include <string>
#include <string_view>
#include <vector>

namespace pelko::kit {

class HTTPText {
public:
    HTTPText() = delete;

    // Strict UTF-8: no overlong forms, surrogates, code points past U+10FFFF or cut sequences.
    static bool isValidUtf8(std::string_view bytes);
    // The pieces between every occurrence of the separator, empty pieces included.
    static std::vector<std::string_view> split(std::string_view text, std::string_view separator);
    // Strips tabs and Unicode space separators (category Zs) from both ends; nothing else counts
    // as white space here. The text must be valid UTF-8.
    static std::string trimHorizontalWhitespace(std::string_view text);
};

}  // namespace pelko::kit
