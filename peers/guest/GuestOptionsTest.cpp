// The launch arguments the machine gives the guest.
#include "peers/guest/GuestOptions.h"

#include "peers/guest/GuestError.h"
#include "platform/testing/CaseName.h"

#include <gtest/gtest.h>

namespace pelko::guest {
namespace {

// The smallest set that parse() accepts, so a case built on it can fail only by what it adds.
const std::vector<std::string> required = {"--runtime", "/r", "--address",     "127.1.2.3",
                                           "--root",    "/g", "--fingerprint", "ab"};

std::vector<std::string> with(std::vector<std::string> extra) {
    auto arguments = required;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

TEST(GuestOptionsTest, ReadsEveryOption) {
    const auto options = GuestOptions::parse(with(
        {"--restore", "/s", "--recovery", "--share", "t=/a", "--share", "t=/b:ro", "--network", "detached",
         "--display", "1024x768", "--reservation", "3", "--disk", "/d.img", "--memory", "536870912"}));
    EXPECT_EQ(options.runtime, "/r");
    EXPECT_EQ(options.address, "127.1.2.3");
    EXPECT_EQ(options.restore, std::filesystem::path("/s"));
    EXPECT_TRUE(options.recovery);
    // The same tag twice is kept as two shares, in the order given; parse() does not look for
    // duplicates.
    EXPECT_EQ(options.shares, (std::vector<GuestShare>{{"t", "/a", false}, {"t", "/b", true}}));
    EXPECT_FALSE(options.networkAttached);
    EXPECT_EQ(options.displayWidth, 1024);
    EXPECT_EQ(options.displayHeight, 768);
    EXPECT_EQ(options.reservation, 3);
    EXPECT_EQ(options.disk, std::filesystem::path("/d.img"));
    // 512 shifted left by 20 bits is 512 * 1048576 = 536870912, the number given above.
    EXPECT_EQ(options.memory, std::uint64_t(512) << 20);
    // An option that was not given stays without a value rather than getting a default.
    EXPECT_FALSE(GuestOptions::parse(required).reservation);
    EXPECT_FALSE(GuestOptions::parse(required).memory);
}

class GuestOptionsRefusalTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(GuestOptionsRefusalTest, RefusesWhatTheMachineNeverSends) {
    EXPECT_THROW(GuestOptions::parse(GetParam()), GuestError);
}

// The first two sets stand without the required arguments: the empty one fails at the checks after
// the loop, and a lone "--runtime" fails earlier, for want of its value. "100x100" is well formed
// but too small, whereas "12ax9" already fails as a number.
INSTANTIATE_TEST_SUITE_P(Arguments, GuestOptionsRefusalTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--runtime"},
                                           with({"--address", "10.0.0.1"}), with({"--address", "localhost"}),
                                           with({"--share", "nopath"}), with({"--share", "=/x"}),
                                           with({"--network", "maybe"}), with({"--display", "100x100"}),
                                           with({"--display", "12ax9"}), with({"--reservation", "1"}),
                                           with({"--reservation", "3x"}), with({"--memory", "0"}),
                                           with({"--memory", "-1"}), with({"--memory", "1G"}),
                                           with({"--bogus"})),
                         [](const auto& info) {
                             // Joins the arguments with spaces so that a failing case can be told
                             // by what it was given; the empty set leaves no words, only its
                             // index.
                             std::string words;
                             for (const auto& word : info.param)
                                 words += word + " ";
                             return platform::testing::caseName(info.index, words);
                         });

}  // namespace
}  // namespace pelko::guest
