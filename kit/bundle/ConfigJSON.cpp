// Strict reading and the fixed pretty form of "config.json".
#include "kit/bundle/ConfigJSON.h"

#include <cmath>
#include <limits>

namespace pelko::kit {

namespace {

std::string where(const std::string& place) {
    return place.empty() ? "the top level" : "'" + place + "'";
}

// Being noreturn lets decodeInt64 and decodeUnsigned end in a call to this without a return
// statement after it.
[[noreturn]] void fail(const std::string& place, const std::string& problem) {
    throw JSONCodingError("The value at " + where(place) + " " + problem + ".");
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the reason.
std::string reasonOf(const nlohmann::json::exception& error) {
    std::string text = error.what();
    // The prefix is cut only when the text opens with "[" and a "] " follows; a message of another
    // shape is kept whole.
    if (const auto end = text.find("] "); !text.empty() && text.front() == '[' && end != std::string::npos)
        text.erase(0, end + 2);
    return text;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

nlohmann::json ConfigJSON::parse(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw JSONCodingError("The text is not valid JSON: " + reasonOf(error) + ".");
    }
}

std::string ConfigJSON::prettyText(const nlohmann::json& value) {
    std::string text;
    try {
        // dump throws on bytes that are not UTF-8, since its default error handler is the strict
        // one.
        text = value.dump(2);
    } catch (const nlohmann::json::exception&) {
        throw JSONCodingError("A text value is not valid UTF-8, so the record cannot be written as JSON.");
    }
    // A "/" can only occur inside a string in JSON text, so escaping every one of them is exact.
    std::string escaped;
    // The extra eighth is only a guess at the number of slashes; a text with more of them just
    // makes the string grow.
    escaped.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Keeps a reference to `value`, so the JSON document must outlive this Object. The check reads
// m_place because `place` has already been moved from.
ConfigJSON::Object::Object(const nlohmann::json& value, std::string place)
    : m_value(value), m_place(std::move(place)) {
    if (!m_value.is_object())
        fail(m_place, "is not a JSON object");
}

// Joins with a dot except at the top: "size" in "disk" is "disk.size", while in "" it is plain
// "size".
std::string ConfigJSON::Object::place(const char* key) const {
    return m_place.empty() ? std::string(key) : m_place + "." + key;
}

// The pointer leads into the document itself and holds only while that is alive and unchanged.
// Null is folded into missing here, which is what gives `required` and `optional` the same view of
// it.
const nlohmann::json* ConfigJSON::Object::find(const char* key) const {
    const auto it = m_value.find(key);
    if (it == m_value.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::string ConfigJSON::decodeString(const nlohmann::json& value, const std::string& place) {
    if (!value.is_string())
        fail(place, "is not a string");
    return value.get<std::string>();
}

bool ConfigJSON::decodeBool(const nlohmann::json& value, const std::string& place) {
    if (!value.is_boolean())
        fail(place, "is not true or false");
    return value.get<bool>();
}

// Integers are numbers too, so 3 reads as 3.0; an integer beyond 2^53 may be rounded to the
// nearest double.
double ConfigJSON::decodeDouble(const nlohmann::json& value, const std::string& place) {
    if (!value.is_number())
        fail(place, "is not a number");
    const double number = value.get<double>();
    if (!std::isfinite(number))
        fail(place, "is not a finite number");
    return number;
}

std::int64_t ConfigJSON::decodeInt64(const nlohmann::json& value, const std::string& place) {
    // Has to come before the is_number_integer test, which is also true for unsigned values.
    // Without the range check 9223372036854775808 would turn negative in the cast;
    // 9223372036854775807 is the largest value let through.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            fail(place, "does not fit a signed 64-bit integer");
        return std::int64_t(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // nlohmann reads integers beyond 64 bits as floating point.
    fail(place, value.is_number() ? "is not an integer of 64 bits" : "is not an integer");
}

// `decode` passes the width of its target type and then narrows the result with a static_cast. The
// range check here is what keeps that cast from dropping bits.
std::uint64_t ConfigJSON::decodeUnsigned(const nlohmann::json& value, const std::string& place, int bits) {
    const std::string width = "does not fit an unsigned " + std::to_string(bits) + "-bit integer";
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Any bit left after the shift means the value is too wide: for 8 bits, 255 >> 8 is 0 and
        // passes, 256 >> 8 is 1 and fails. Shifting a 64-bit value by 64 is undefined, hence the
        // test of `bits` first.
        if (bits < 64 && number >> bits != 0)
            fail(place, width);
        return number;
    }
    if (value.is_number_integer()) {
        // -0 is an integer of value 0; every other signed integer here is negative.
        if (value.get<std::int64_t>() != 0)
            fail(place, width);
        return 0;
    }
    // Numbers that nlohmann holds as floating point end here, so 1.5 and 18446744073709551616 both
    // get the width message.
    fail(place, value.is_number() ? width : "is not an integer");
}

Date ConfigJSON::decodeDate(const nlohmann::json& value, const std::string& place) {
    const auto date = parseISO8601Date(decodeString(value, place));
    if (!date)
        fail(place, "is not an ISO-8601 date such as 2025-03-01T09:30:00Z");
    return *date;
}

QUuid ConfigJSON::decodeUUID(const nlohmann::json& value, const std::string& place) {
    const std::string text = decodeString(value, place);
    // The 8-4-4-4-12 shape is checked by hand because QUuid::fromString also takes text in braces,
    // and answers text it cannot read with a null UUID instead of an error. Hex digits of either
    // case pass.
    bool wellFormed = text.size() == 36;
    for (std::size_t i = 0; wellFormed && i < text.size(); ++i)
        wellFormed = (i == 8 || i == 13 || i == 18 || i == 23) ? text[i] == '-' : isHex(text[i]);
    if (!wellFormed)
        fail(place, "is not a UUID");
    return QUuid::fromString(QLatin1StringView(text.data(), qsizetype(text.size())));
}

nlohmann::json ConfigJSON::encodeDouble(double value) {
    // nlohmann would write NaN or infinity as null, and `find` would then read the member as
    // missing.
    if (!std::isfinite(value))
        throw JSONCodingError("The number " + std::to_string(value) + " cannot be written as JSON.");
    return value;
}

std::string ConfigJSON::encodeUUID(const QUuid& value) {
    return value.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

}  // namespace pelko::kit
