// Size parsing for the terminal tool's options; the messages name the caller's own text.
#include "kit/bundle/ByteSize.h"

#include "kit/bundle/VMError.h"
#include "platform/text/NumberText.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace pelko::kit {

namespace {

// Checks by dividing before it multiplies, because an unsigned product would wrap silently. With
// unit 2^40 the limit is UINT64_MAX / 2^40 = 16777215, so 16777216 is refused. A unit of 0 skips
// the division and gives 0.
std::uint64_t times(std::uint64_t number, std::uint64_t unit, std::string_view text) {
    if (unit != 0 && number > UINT64_MAX / unit)
        throw VMError("Size '" + std::string(text) +
                      "' is too large: it exceeds 18446744073709551615 bytes.");
    return number * unit;
}

}  // namespace

std::uint64_t parseBytes(std::string_view text, std::uint64_t defaultUnit) {
    // Matching works on a lower-case copy (ASCII letters only); `text` stays as typed for the
    // messages.
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (const auto number = platform::parseDecimal<std::uint64_t>(lower))
        return times(*number, defaultUnit, text);

    // No entry is the ending of another ("64gb" ends with "gb" but not with "g"), so at most one
    // can match and their order does not matter.
    static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> suffixes{{
        {"tb", 1ULL << 40},
        {"t", 1ULL << 40},
        {"gb", 1ULL << 30},
        {"g", 1ULL << 30},
        {"mb", 1ULL << 20},
        {"m", 1ULL << 20},
        {"kb", 1ULL << 10},
        {"k", 1ULL << 10},
    }};
    for (const auto& [suffix, unit] : suffixes) {
        if (!std::string_view(lower).ends_with(suffix))
            continue;
        const auto number = platform::parseDecimal<std::uint64_t>(
            std::string_view(lower).substr(0, lower.size() - suffix.size()));
        // A matched suffix settles the outcome: "1.5g" leaves "1.5" and fails here, not with the
        // "Unrecognized" message below.
        if (!number)
            throw VMError("Could not parse size from '" + std::string(text) + "'.");
        return times(*number, unit, text);
    }
    throw VMError("Unrecognized size '" + std::string(text) + "'. Use values like 64G, 8192M, or 65536.");
}

}  // namespace pelko::kit
