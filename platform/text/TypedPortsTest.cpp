// Which typed texts are ports, and which message a wrong pair gets.
#include "platform/text/TypedPorts.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

struct PortTextRow {
    const char* text;
    // Empty for a text that must be refused; zero is refused too, so it is never an expected port.
    std::optional<std::uint16_t> port;
};

// The refusals come from different steps: "65536" is outside 16 bits, "80 " holds something other
// than a digit, and "-0" reads as zero and falls with "0" and "000".
TEST(TypedPortsTest, OnlyAnOptionalPlusAndAsciiDigitsFromOneTo65535ArePorts) {
    const PortTextRow rows[] = {
        {"80", 80},
        {"+080", 80},
        {"00022", 22},
        {"65535", 65535},
        {"1", 1},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"8 0", std::nullopt},
        {"-80", std::nullopt},
        {"-0", std::nullopt},
        {"++80", std::nullopt},
        {"0x50", std::nullopt},
        {"8e1", std::nullopt},
        {"٨٠", std::nullopt},
        {"８０", std::nullopt},
    };
    // Decoding the row as UTF-8 keeps the Arabic-Indic and full-width digits as the characters
    // they are, so they reach the parser as bytes that are not ASCII digits.
    for (const auto& row : rows)
        EXPECT_EQ(TypedPorts::portFromText(QString::fromUtf8(row.text)), row.port) << row.text;
}

// The row "abc" with "65536" fixes the order: both texts are wrong, and only the host's message is
// expected.
TEST(TypedPortsTest, TheHostTextIsJudgedBeforeTheGuestText) {
    using Answer = std::variant<TypedPorts, QString>;
    const struct {
        const char* host;
        const char* guest;
        // Variants are equal only when they hold the same alternative with equal values, so a pair
        // of ports never matches a message.
        Answer answer;
    } rows[] = {
        {"8080", "80", TypedPorts{8080, 80}},        {"abc", "65536", QString("Invalid host port")},
        {"", "", QString("Invalid host port")},      {"8080", "0", QString("Invalid guest port")},
        {"8080", "", QString("Invalid guest port")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TypedPorts::read(row.host, row.guest), row.answer) << row.host << " → " << row.guest;
}

}  // namespace
}  // namespace pelko::platform
