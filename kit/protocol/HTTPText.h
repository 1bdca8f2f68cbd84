#pragma once
// Byte-level text rules shared by the HTTP builders and parsers: splitting and the trimming of
// header fields (whether bytes are UTF-8 at all is platform/text/WellFormedUTF8's).

#include <string>
#include <string_view>
#include <vector>

namespace pelko::kit {

class HTTPText {
public:
    HTTPText() = delete;

    // The pieces between every occurrence of the separator, empty pieces included.
    static std::vector<std::string_view> split(std::string_view text, std::string_view separator);
    // Strips tabs and Unicode space separators (category Zs) from both ends; nothing else counts
    // as white space here. The text must be valid UTF-8.
    static std::string trimHorizontalWhitespace(std::string_view text);
};

}  // namespace pelko::kit
