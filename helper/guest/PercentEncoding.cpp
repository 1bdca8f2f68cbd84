/*
 * Turns text into percent-encoded form byte by byte, through one shared loop that asks a predicate
 * which bytes to keep. The two public functions differ only in that predicate: a path keeps "&",
 * "+" and "=" but encodes "?", a query value the reverse. "%" is never kept, so text already
 * encoded is encoded again: "%20" becomes "%2520".
 */
#include "helper/guest/PercentEncoding.h"

namespace pelko::helper {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

template <typename Keep>
std::string encoded(std::string_view text, Keep keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index outside digits;
        // unsigned, it gives "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            result.push_back(ch);
        } else {
            result.push_back('%');
            result.push_back(digits[c >> 4]);
            result.push_back(digits[c & 0x0F]);
        }
    }
    return result;
}

}  // namespace

std::string PercentEncoding::queryValue(std::string_view text) {
    return encoded(text, [](unsigned char c) {
        return isUnreserved(c) ||
               std::string_view("!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::string PercentEncoding::path(std::string_view text) {
    return encoded(text, [](unsigned char c) {
        return isUnreserved(c) ||
               std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

}  // namespace pelko::helper
