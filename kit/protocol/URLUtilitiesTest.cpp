/*
 * Checks which texts pass as web addresses and how long ones are shortened in the middle, using
 * exact inputs and outputs.
 */
#include "kit/protocol/URLUtilities.h"

#include <gtest/gtest.h>

using pelko::kit::URLUtilities;

TEST(URLUtilities, FilterWebURLs) {
    // Rejected rows fail for different reasons: another scheme such as ftp or httpx, no scheme at
    // all, or text that strict parsing refuses, such as the unclosed bracket.
    const std::vector<std::string> input = {
        "https://example.com/a?b=c#d",
        "HTTP://EXAMPLE.COM/Path",
        "hTTpS://x.test",
        "ftp://example.com/file",
        "mailto:someone@example.com",
        "file:///etc/passwd",
        "example.com/no-scheme",
        "/just/a/path",
        "",
        "http://exa mple.com",
        "http://[::1",
        "https://example.com/a?b=c#d",
        "javascript:alert(1)",
        "http://127.0.0.1:8080/",
        "httpx://example.com",
        " http://leading-space.test",
    };
    // Accepted texts come back byte for byte, so HTTP and hTTpS keep their letter case, and the
    // repeated address appears twice.
    const std::vector<std::string> expected = {
        "https://example.com/a?b=c#d", "HTTP://EXAMPLE.COM/Path", "hTTpS://x.test",
        "https://example.com/a?b=c#d", "http://127.0.0.1:8080/",
    };
    EXPECT_EQ(URLUtilities::filterWebURLs(input), expected);
    EXPECT_TRUE(URLUtilities::filterWebURLs({}).empty());
}

// Each side keeps (maxLength - 1) / 2 characters in integer division. With 60 that is 29, so the
// 89-character address shrinks to 29 + 1 + 29 = 59; with 6 it is 2, giving five. Limits 0, 1 and 2
// leave the ellipsis alone.
TEST(URLUtilities, TruncateMiddle) {
    const std::string sixty(60, 'a');
    const std::string address = "https://example.com/" + std::string(50, 'p') + "/end-of-the-address";
    // Lengths are in clusters, not code points: in the odd indicator run, three letters, two flags
    // and a lone indicator make six, so limit 5 keeps two at each end.
    struct Case {
        const char* name;
        std::string text;
        int maxLength;
        std::string expected;
    } cases[] = {
        {"short text", "abc", 60, "abc"},
        {"exactly the limit", sixty, 60, sixty},
        {"popover width", address, 60, address.substr(0, 29) + "…" + address.substr(address.size() - 29)},
        {"limit 0", "abc", 0, "…"},
        {"limit 1", "abc", 1, "…"},
        {"limit 2", "abc", 2, "…"},
        {"limit 3", "abcdef", 3, "a…f"},
        {"even limit is one shorter", "abcdefgh", 6, "ab…gh"},
        {"empty text", "", 0, ""},
        {"negative limit counts as 0", "abc", -5, "…"},
        {"negative limit on empty text", "", -1, ""},
        {"combining marks stay on their letter", "e\u0301a\u0308o\u0302u\u0300i\u0301", 3, "e\u0301…i\u0301"},
        {"combining marks count as one character", "e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301e\u0301"},
        {"family emoji is one character", "👨‍👩‍👧x👨‍👩‍👧y👨‍👩‍👧", 3,
         "👨‍👩‍👧…👨‍👩‍👧"},
        {"skin tones and keycaps", "👍🏽1\uFE0F\u20E3abc1\uFE0F\u20E3👍🏽", 5,
         "👍🏽1\uFE0F\u20E3…1\uFE0F\u20E3👍🏽"},
        {"flags pair their indicators", "🇫🇷🇩🇪🇯🇵🇮🇹🇪🇸", 3, "🇫🇷…🇪🇸"},
        {"flag right after an emoji", "👧🇫🇷🇩🇪abc🇯🇵🇮🇹👧", 7, "👧🇫🇷🇩🇪…🇯🇵🇮🇹👧"},
        {"odd indicator left over", "🇫🇷🇩x", 2, "…"},
        {"odd indicator run", "abc🇫🇷🇩🇪🇯", 5, "ab…🇩🇪🇯"},
        {"CR LF is one character", "a\r\nbc\r\nd", 3, "a…d"},
        {"CR LF at the cut", "\r\nabc\r\n", 3, "\r\n…\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(URLUtilities::truncateMiddle(c.text, c.maxLength), c.expected);
    }
}
