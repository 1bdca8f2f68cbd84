/*
 * Reads a size in two steps: the text is split into a sign and bare digits, then the digits are
 * parsed with a range check for the requested type. The signed reader puts the minus back before
 * parsing, while the unsigned one parses the digits alone and judges the sign afterwards.
 */
#include "app/library/SizeFieldText.h"

#include <charconv>
#include <string>

namespace pelko::app {
namespace {

// The sign and the digits, or nothing when the text is not exactly that.
std::optional<std::pair<bool, std::string>> splitSign(const QString& text) {
    std::string digits = text.toStdString();
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // Only one sign is removed, so "+-4" fails the digit check below.
        digits.erase(0, 1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::pair{negative, digits};
}

template <typename T>
std::optional<T> parse(const std::string& digits) {
    T value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for T comes back as an error, not as a wrapped value.
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::int64_t> readSignedSize(const QString& text) {
    const auto split = splitSign(text);
    if (!split)
        return std::nullopt;
    // Parsing with the minus in place lets the lowest value through, whose digits alone would
    // overflow.
    return parse<std::int64_t>((split->first ? "-" : "") + split->second);
}

std::optional<std::uint64_t> readUnsignedSize(const QString& text) {
    const auto split = splitSign(text);
    if (!split)
        return std::nullopt;
    const auto value = parse<std::uint64_t>(split->second);
    if (split->first && value != 0u)
        return std::nullopt;
    return value;
}

}  // namespace pelko::app
