// ASCII white space only, which is what a typed name or a pasted path carries at its ends.
#include "kit/bundle/WhitespaceTrimming.h"

namespace pelko::kit {

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace pelko::kit
