#pragma once
// Numbers read from text the strict way the system's records and wire formats expect: no
// whitespace, no prefixes, no partial matches, and a value outside the type's range is no value.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace pelko::platform {

// An optional single "+" or "-", then one or more ASCII digits and nothing else, inside the range
// of T. For an unsigned T, "-" is taken only before a zero ("-0" is 0).
template <std::integral T>
std::optional<T> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!negative)
        return magnitude <= largest ? std::optional<T>(static_cast<T>(magnitude)) : std::nullopt;
    if (magnitude == 0)
        return T(0);
    if constexpr (std::is_unsigned_v<T>) {
        return std::nullopt;
    } else {
        if (magnitude > largest + 1)
            return std::nullopt;
        if (magnitude == largest + 1)
            return std::numeric_limits<T>::min();
        return static_cast<T>(-static_cast<T>(magnitude));
    }
}

// The byte that two hexadecimal digits spell (either case), or nothing.
inline std::optional<std::uint8_t> parseHexByte(char high, char low) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    const int upper = digit(high);
    const int lower = digit(low);
    if (upper < 0 || lower < 0)
        return std::nullopt;
    return static_cast<std::uint8_t>(upper * 16 + lower);
}

}  // namespace pelko::platform
