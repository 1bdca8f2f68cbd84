/*
 * Runs `content()` over a table of byte strings, valid and broken, to pin when clipboard bytes
 * count as text. The type varies between rows without changing the result.
 */
#include "kit/protocol/ClipboardGetResponse.h"

#include <gtest/gtest.h>

using pelko::kit::ClipboardGetResponse;

TEST(ClipboardGetResponse, ContentIsTheDataWhenItIsUTF8) {
    struct Case {
        const char* name;
        std::optional<std::string> data;
        std::optional<std::string> type;
        // Empty data is valid text and gives an empty string; no value means the data is absent or
        // not UTF-8.
        std::optional<std::string> content;
    } cases[] = {
        {"absent data", std::nullopt, "public.utf8-plain-text", std::nullopt},
        {"empty data", std::string(), std::nullopt, ""},
        {"ASCII", std::string("hello"), "public.utf8-plain-text", "hello"},
        {"multi-byte", std::string("h\xc3\xa9llo \xf0\x9f\x98\x80"), std::nullopt,
         "h\xc3\xa9llo \xf0\x9f\x98\x80"},
        {"type plays no part", std::string("text"), "public.png", "text"},
        {"NUL inside", std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
        {"FF FE", std::string("\xff\xfe"), std::nullopt, std::nullopt},
        {"cut-off sequence", std::string("ok\xe2\x82"), std::nullopt, std::nullopt},
        {"encoded surrogate", std::string("\xed\xa0\x80"), std::nullopt, std::nullopt},
        {"overlong slash", std::string("\xc0\xaf"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((ClipboardGetResponse{c.data, c.type}.content()), c.content);
    }
}
