/*
 * Checks the text form of a target in both directions and its equality. One table feeds strings to
 * fromQueryValue and compares the optional it returns; a second starts from built targets, writes
 * them with queryValue and parses the result again. The last test compares targets directly, which
 * matters because the two tables rely on the same operator== to judge their rows.
 */
#include "kit/protocol/AXTarget.h"

#include <gtest/gtest.h>

using pelko::kit::AXTarget;

TEST(AXTarget, ParsesQueryValues) {
    // An expected nullopt means the text is refused. Some accepted rows are not in written form:
    // "pid:+7" and "pid:007" both parse to 7, which would be written as "pid:7".
    struct Case {
        std::string text;
        std::optional<AXTarget> expected;
    } cases[] = {
        {"front", AXTarget::front()},
        {"visible", AXTarget::visible()},
        {"all", AXTarget::all()},
        {"Front", std::nullopt},
        {"VISIBLE", std::nullopt},
        {"all ", std::nullopt},
        {" front", std::nullopt},
        {"", std::nullopt},
        {"pid:42", AXTarget::pid(42)},
        {"pid:-7", AXTarget::pid(-7)},
        {"pid:+7", AXTarget::pid(7)},
        {"pid:007", AXTarget::pid(7)},
        {"pid:2147483647", AXTarget::pid(2147483647)},
        {"pid:-2147483648", AXTarget::pid(-2147483647 - 1)},
        {"pid:000000000000000000000000042", AXTarget::pid(42)},
        {"pid:", std::nullopt},
        {"pid:42a", std::nullopt},
        {"pid: 4", std::nullopt},
        {"pid:-", std::nullopt},
        {"pid:+", std::nullopt},
        {"pid:+-1", std::nullopt},
        {"pid:2147483648", std::nullopt},
        {"pid:-2147483649", std::nullopt},
        {"pid:99999999999999999999999", std::nullopt},
        {"pid:0x10", std::nullopt},
        {"pid:\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
        {"PID:42", std::nullopt},
        {"app:", AXTarget::app("")},
        {"app:Safari", AXTarget::app("Safari")},
        {"app:pid:42", AXTarget::app("pid:42")},
        {"app: Text Edit ", AXTarget::app(" Text Edit ")},
        {"app:a:b:c", AXTarget::app("a:b:c")},
        {"APP:Safari", std::nullopt},
        {"app", std::nullopt},
        {"appSafari", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AXTarget::fromQueryValue(c.text), c.expected);
    }
}

TEST(AXTarget, WritesQueryValuesAndKnowsMultiTargets) {
    struct Case {
        AXTarget target;
        std::string queryValue;
        bool isMulti;
    } cases[] = {
        {AXTarget::pid(-7), "pid:-7", false},
        {AXTarget::pid(42), "pid:42", false},
        {AXTarget::pid(-2147483647 - 1), "pid:-2147483648", false},
        {AXTarget::app(""), "app:", false},
        {AXTarget::app("Text Edit"), "app:Text Edit", false},
        {AXTarget::front(), "front", false},
        {AXTarget::visible(), "visible", true},
        {AXTarget::all(), "all", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queryValue);
        EXPECT_EQ(c.target.queryValue(), c.queryValue);
        EXPECT_EQ(c.target.isMulti(), c.isMulti);
        // Parsing must undo writing. This holds for every target here, while the reverse does not
        // hold for text such as "pid:007".
        EXPECT_EQ(AXTarget::fromQueryValue(c.queryValue), c.target);
    }
}

TEST(AXTarget, EqualsBySameCaseAndPayload) {
    EXPECT_EQ(AXTarget::app("Mail"), AXTarget::app("Mail"));
    EXPECT_NE(AXTarget::app("Mail"), AXTarget::app("Notes"));
    EXPECT_NE(AXTarget::pid(5), AXTarget::app("5"));
    // Both sides store process number 0 and an empty name, so only the kind tells them apart. The
    // next two checks rest on the kind in the same way.
    EXPECT_NE(AXTarget::pid(0), AXTarget::front());
    EXPECT_NE(AXTarget::app(""), AXTarget::front());
    EXPECT_NE(AXTarget::visible(), AXTarget::all());
}
