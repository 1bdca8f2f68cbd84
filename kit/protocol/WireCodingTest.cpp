/*
 * Checks the wire JSON rules from both sides: which texts parse, which JSON values decode as which
 * C++ types, how absent members are read and written, and which values cannot be encoded. Most
 * tests run a table or a row of literals through the static functions of WireCoding and look only
 * at success or at the kind of PelkoClientError thrown. The nesting limit is probed at 512 and 513
 * in both directions, so a change to maxNestingDepth has to be carried into these literals.
 * Nothing is shared between the tests but the two helpers below.
 */
#include "kit/protocol/WireCoding.h"

#include "kit/protocol/WireCodingTestSupport.h"

#include <limits>

using namespace pelko::kit;
using pelko::kit::testing::expectDecodingError;

namespace {

// The nesting depth of the text equals the argument: 2 gives "[[]]", and 0 gives an empty text,
// which is not JSON.
std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The block must throw a PelkoClientError of the encoding kind. Any other exception type is not
// caught here and fails the test through the test framework.
void expectEncodingError(const auto& block) {
    try {
        block();
        ADD_FAILURE() << "encoding succeeded";
    } catch (const PelkoClientError& error) {
        EXPECT_EQ(error.kind(), PelkoClientError::Kind::encodingError);
    }
}

}  // namespace

TEST(WireCoding, ReadsOnlyWholeBoundedJSON) {
    struct Case {
        std::string body;
        bool parses;
    } cases[] = {
        {"{}", true},
        {R"({"a":[1,2,{"b":null}]})", true},
        {" \n{\"a\":1}\t", true},
        {nestedArrays(512), true},
        {nestedArrays(513), false},
        {nestedArrays(1'000'000), false},
        // Brackets inside strings are text, escaped quotes included.
        {"[\"" + std::string(600, '[') + "\"]", true},
        {"[\"\\\"" + std::string(600, '{') + "\"]", true},
        {"[\"\\\\\"" + nestedArrays(512) + "]", false},
        // Stray closers must not hide deeper nesting that follows.
        {"]]]]" + nestedArrays(513), false},
        {"", false},
        {"{", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {"{'a':1}", false},
        {R"({"a":1,})", false},
        {"{\"a\":\"\xff\"}", false},
        {R"({"a":NaN})", false},
        {"[1e400]", false},
        {R"({"a":1 /* note */})", false},
    };
    for (const auto& c : cases) {
        // The trace is cut to 60 characters because one body is two million brackets long.
        SCOPED_TRACE(c.body.substr(0, 60));
        if (c.parses)
            EXPECT_NO_THROW(WireCoding::parse(c.body));
        else
            expectDecodingError([&] { WireCoding::parse(c.body); });
    }
}

TEST(WireCoding, NestingDepthSkipsStrings) {
    EXPECT_EQ(WireCoding::nestingDepth("", 512), 0u);
    EXPECT_EQ(WireCoding::nestingDepth("[{}]", 512), 2u);
    // The outer array, the object in it and the empty array under its key make 3. The brackets in
    // the first string and in the key do not count, and the escaped quote does not end the key
    // early.
    EXPECT_EQ(WireCoding::nestingDepth(R"(["[[[", {"a\"{{":[]}])", 512), 3u);
    // Counting stops once the limit is passed.
    EXPECT_EQ(WireCoding::nestingDepth(nestedArrays(100), 10), 11u);
}

TEST(WireCoding, ValuesKeepTheirExactJSONTypes) {
    using json = nlohmann::json;
    // Each row gives the JSON text and whether it may be read as each of the five types. The rows
    // sit in pairs around the limits: 2147483647 fits 32 bits and 2147483648 needs 64, while
    // 9223372036854775808 is one past the signed 64-bit range and is left to double alone.
    struct Case {
        const char* value;
        bool asInt32, asInt64, asDouble, asBool, asString;
    } cases[] = {
        {"0", true, true, true, false, false},
        {"-1", true, true, true, false, false},
        {"2147483647", true, true, true, false, false},
        {"2147483648", false, true, true, false, false},
        {"-2147483648", true, true, true, false, false},
        {"-2147483649", false, true, true, false, false},
        {"9223372036854775807", false, true, true, false, false},
        {"9223372036854775808", false, false, true, false, false},
        {"-9223372036854775808", false, true, true, false, false},
        {"-9223372036854775809", false, false, true, false, false},
        {"18446744073709551616", false, false, true, false, false},
        // An integral value written with a fraction or exponent is still that integer...
        {"3.0", true, true, true, false, false},
        {"-0.0", true, true, true, false, false},
        {"1e3", true, true, true, false, false},
        // ...but not where a double could no longer tell whether it was.
        {"9007199254740992.0", false, false, true, false, false},
        {"1e300", false, false, true, false, false},
        {"1.5", false, false, true, false, false},
        {"true", false, false, false, true, false},
        {"false", false, false, false, true, false},
        {"\"1\"", false, false, false, false, true},
        {"\"true\"", false, false, false, false, true},
        {"null", false, false, false, false, false},
        {"[1]", false, false, false, false, false},
        {"{}", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Parsed by the library itself, so that a refusal can only come from the decode step.
        const auto value = json::parse(c.value);
        const auto check = [&](bool accepted, const auto& decode) {
            if (accepted)
                EXPECT_NO_THROW(decode());
            else
                expectDecodingError(decode);
        };
        check(c.asInt32, [&] { WireCoding::decode<std::int32_t>(value); });
        check(c.asInt64, [&] { WireCoding::decode<std::int64_t>(value); });
        check(c.asDouble, [&] { WireCoding::decode<double>(value); });
        check(c.asBool, [&] { WireCoding::decode<bool>(value); });
        check(c.asString, [&] { WireCoding::decode<std::string>(value); });
    }
    // Acceptance alone would not show a wrong result, so the lowest 64-bit value and an exponent
    // form are also compared by value.
    EXPECT_EQ(WireCoding::decode<std::int64_t>(json::parse("-9223372036854775808")),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(WireCoding::decode<std::int32_t>(json::parse("1e3")), 1000);
}

TEST(WireCoding, OptionalMembersReadMissingAndNullAsAbsent) {
    const auto object = nlohmann::json::parse(R"({"present":"x","null":null})");
    EXPECT_EQ(WireCoding::optional<std::string>(object, "present"), "x");
    EXPECT_EQ(WireCoding::optional<std::string>(object, "null"), std::nullopt);
    EXPECT_EQ(WireCoding::optional<std::string>(object, "missing"), std::nullopt);
    // The same two members that read as absent above are errors once they are required.
    expectDecodingError([&] { WireCoding::required<std::string>(object, "null"); });
    expectDecodingError([&] { WireCoding::required<std::string>(object, "missing"); });
    // A member of the wrong type is an error and does not count as absent.
    expectDecodingError([&] { WireCoding::optional<bool>(object, "present"); });
    expectDecodingError([] { WireCoding::optional<std::string>(nlohmann::json::array(), "present"); });

    auto written = nlohmann::json::object();
    WireCoding::put(written, "absent", std::optional<std::string>());
    // Zero is a value like any other: only an empty optional is left out.
    WireCoding::put(written, "set", std::optional<std::int32_t>(0));
    EXPECT_EQ(written.dump(), R"({"set":0})");
}

TEST(WireCoding, WritesOnlyWhatItCouldReadBack) {
    // JSON has no notation for these three, and the library's own dump would write null in their
    // place.
    expectEncodingError([] { WireCoding::encode(std::numeric_limits<double>::infinity()); });
    expectEncodingError([] { WireCoding::encode(-std::numeric_limits<double>::infinity()); });
    expectEncodingError([] { WireCoding::encode(std::numeric_limits<double>::quiet_NaN()); });
    // The byte e9 starts a UTF-8 sequence that is never completed.
    expectEncodingError([] { WireCoding::dump(nlohmann::json(std::string("caf\xe9"))); });

    nlohmann::json deep = nlohmann::json::array();
    nlohmann::json* inner = &deep;
    // The outermost array is already there, so 512 rounds bring the depth to 513, one past the
    // limit.
    for (int i = 1; i < 513; ++i)
        inner = &inner->emplace_back(nlohmann::json::array());
    expectEncodingError([&] { WireCoding::dump(deep); });
    EXPECT_EQ(WireCoding::dump(WireCoding::parse(nestedArrays(512))), nestedArrays(512));
    // Keys come out sorted, because the library keeps objects in an ordered map, and the escaped
    // letter is written as its two UTF-8 bytes.
    EXPECT_EQ(WireCoding::dump(nlohmann::json::parse(R"({"b":[1,2.5,"\u00e9"],"a":true})")),
              "{\"a\":true,\"b\":[1,2.5,\"\xc3\xa9\"]}");
}
