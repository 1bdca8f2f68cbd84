// The strict JSON rules of the guest-agent wire records, shared by every record.

#include "kit/protocol/WireCoding.h"

#include <cmath>

namespace pelko::kit {

// Measures depth on the raw bytes, before a parser has built anything. Brackets inside strings do
// not count, so {"a":"[["} has depth 1. The scan stops as soon as the limit is passed: with limit
// 2, the text [[[[ returns 3, so a result above the limit is not the full depth.
std::size_t WireCoding::nestingDepth(std::string_view bytes, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (inString) {
            // A backslash covers just the next byte, so an escaped quote does not end the string
            // and a bracket after it is still text.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit)
                        return deepest;
                }
                break;
            case ']':
            case '}':
                // Unbalanced closers are the parser's to refuse; they must not hide later nesting.
                if (depth > 0)
                    --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

nlohmann::json WireCoding::parse(std::string_view bytes) {
    // This check has to come first, so that input nested too deeply never reaches the parser.
    if (nestingDepth(bytes, maxNestingDepth) > maxNestingDepth)
        throw PelkoClientError::decodingError();
    try {
        auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
        // With exceptions turned off, malformed text comes back as a discarded value. The error
        // thrown here is not an nlohmann exception, so it passes the catch below untouched.
        if (value.is_discarded())
            throw PelkoClientError::decodingError();
        return value;
    } catch (const nlohmann::json::exception&) {
        throw PelkoClientError::decodingError();
    }
}

namespace {

// nlohmann's serializer recurses, so the writer refuses what the reader would refuse.
bool nestsDeeperThan(const nlohmann::json& root, std::size_t limit) {
    struct Frame {
        const nlohmann::json* value;
        std::size_t depth;
    };
    // An explicit stack replaces recursion, so deep values cannot exhaust the call stack during
    // the check. The root starts at 1 and scalars add nothing, which matches nestingDepth(): [[1]]
    // has depth 2 in both.
    std::vector<Frame> pending{{&root, 1}};
    while (!pending.empty()) {
        // The frame is copied, not referenced, because pop_back() and the later push_back() calls
        // would leave a reference dangling.
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        if (depth > limit)
            return true;
        for (const auto& child : *value)
            pending.push_back({&child, depth + 1});
    }
    return false;
}

}  // namespace

std::string WireCoding::dump(const nlohmann::json& value) {
    if (nestsDeeperThan(value, maxNestingDepth))
        throw PelkoClientError::encodingError();
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written as a JSON string.
        throw PelkoClientError::encodingError();
    }
}

const nlohmann::json& WireCoding::expectObject(const nlohmann::json& value) {
    if (!value.is_object())
        throw PelkoClientError::decodingError();
    return value;
}

const nlohmann::json& WireCoding::expectArray(const nlohmann::json& value) {
    if (!value.is_array())
        throw PelkoClientError::decodingError();
    return value;
}

// A missing key and an explicit null both give nullptr, while a value that is not an object
// throws. The pointer refers into the given object and must not outlive it.
const nlohmann::json* WireCoding::find(const nlohmann::json& object, const char* key) {
    const auto it = expectObject(object).find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::string WireCoding::decodeString(const nlohmann::json& value) {
    if (!value.is_string())
        throw PelkoClientError::decodingError();
    return value.get<std::string>();
}

bool WireCoding::decodeBool(const nlohmann::json& value) {
    if (!value.is_boolean())
        throw PelkoClientError::decodingError();
    return value.get<bool>();
}

// Integers are accepted too, so 3 decodes as 3.0.
double WireCoding::decodeDouble(const nlohmann::json& value) {
    if (!value.is_number())
        throw PelkoClientError::decodingError();
    return value.get<double>();
}

std::int64_t WireCoding::decodeInteger(const nlohmann::json& value, std::int64_t min, std::int64_t max) {
    // is_number_integer() also holds for unsigned values, so the second test keeps them out of
    // this branch. The parser stores -5 as signed and 5 as unsigned.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto n = value.get<std::int64_t>();
        if (n < min || n > max)
            throw PelkoClientError::decodingError();
        return n;
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max))
            throw PelkoClientError::decodingError();
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        // "3.0" has an integral value; beyond 2^53 a written fraction may already have been
        // rounded away, so only the range where doubles are exact is taken.
        constexpr double exactLimit = 9007199254740992.0;  // 2^53
        const double d = value.get<double>();
        // So 1e3 becomes 1000 while 3.5 is refused. 2^53 itself is refused as well, since 2^53 + 1
        // rounds to the same double. These tests also keep the cast below within the range of
        // int64.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= exactLimit)
            throw PelkoClientError::decodingError();
        const auto n = static_cast<std::int64_t>(d);
        if (n < min || n > max)
            throw PelkoClientError::decodingError();
        return n;
    }
    throw PelkoClientError::decodingError();
}

// nlohmann writes NaN and infinity as null, which find() would then report as an absent key, so
// they are refused here instead.
nlohmann::json WireCoding::encodeDouble(double value) {
    if (!std::isfinite(value))
        throw PelkoClientError::encodingError();
    return value;
}

}  // namespace pelko::kit
