// Parsing, formatting and random generation of MAC addresses.
#include "platform/virt/MACAddress.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace pelko::platform {
namespace {

TEST(MACAddressTest, ParsesOnlySixColonSeparatedHexPairs) {
    struct Row {
        std::string text;
        std::optional<std::string> formatted;
    };
    // An empty formatted means the text must be refused. The rows reach different checks in
    // fromString: "7a:1c:0:9e:42:b5" has 16 characters and fails on length, while the row with
    // dashes, the one ending in "bg" and "not a mac address" have the right 17 and fail on a colon
    // or a digit.
    const std::vector<Row> rows = {
        {"7a:1c:00:9e:42:b5", "7a:1c:00:9e:42:b5"}, {"7A:1C:00:9E:42:B5", "7a:1c:00:9e:42:b5"},
        {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff"}, {"", std::nullopt},
        {"7a:1c:00:9e:42", std::nullopt},           {"7a:1c:00:9e:42:b5:01", std::nullopt},
        {"7a-1c-00-9e-42-b5", std::nullopt},        {"7a:1c:0:9e:42:b5", std::nullopt},
        {"7a:1c:00:9e:42:bg", std::nullopt},        {"7a:1c:00:9e:42:b5 ", std::nullopt},
        {"not a mac address", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto address = MACAddress::fromString(row.text);
        // A mismatch ends the test here, so row.formatted holds a value when it is dereferenced
        // below.
        ASSERT_EQ(address.has_value(), row.formatted.has_value());
        if (address) {
            EXPECT_EQ(address->string(), *row.formatted);
        }
    }
}

TEST(MACAddressTest, RandomAddressesAreLocallyAdministeredUnicast) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto address = MACAddress::randomLocallyAdministered();
        EXPECT_TRUE(address.isLocallyAdministered());
        EXPECT_FALSE(address.isMulticast());
        EXPECT_EQ(MACAddress::fromString(address.string()), address);
        seen.insert(address.string());
    }
    // With 46 random bits a repeat among 64 addresses is very unlikely; the bound still tolerates
    // three.
    EXPECT_GT(seen.size(), 60u);
}

}  // namespace
}  // namespace pelko::platform
