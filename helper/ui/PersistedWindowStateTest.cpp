/*
 * Feeds stored configurations with chosen window fields to PersistedWindowState::from and compares
 * the whole result. Each row carries its configuration and either the expected state or nothing.
 * The rows go from missing and too small sizes, through a size alone and half an origin, to a
 * record with every field set.
 */
#include "helper/ui/PersistedWindowState.h"

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

struct StateRow {
    const char* name;
    kit::VMStoredConfig config;
    std::optional<PersistedWindowState> expected;
};

class PersistedWindowStateTest : public ::testing::TestWithParam<StateRow> {};

TEST_P(PersistedWindowStateTest, ReadsTheWindowFields) {
    EXPECT_EQ(PersistedWindowState::from(GetParam().config), GetParam().expected);
}

// Sets only the window fields; an empty argument leaves its field missing, which is not the same
// as zero.
kit::VMStoredConfig window(std::optional<double> width, std::optional<double> height, std::optional<double> x,
                           std::optional<double> y, std::optional<bool> fullScreen,
                           std::optional<std::uint32_t> display = std::nullopt) {
    kit::VMStoredConfig config;
    config.windowWidth = width;
    config.windowHeight = height;
    config.windowX = x;
    config.windowY = y;
    config.windowFullScreen = fullScreen;
    config.windowDisplayID = display;
    return config;
}

// "Everything" has a width of exactly 512 and an x of -20: the minimum is inclusive, and negative
// coordinates are kept, as a screen may lie left of the main one.
INSTANTIATE_TEST_SUITE_P(
    Rows, PersistedWindowStateTest,
    ::testing::Values(
        StateRow{"Nothing", window({}, {}, {}, {}, {}), std::nullopt},
        StateRow{"WidthOnly", window(800, {}, {}, {}, {}), std::nullopt},
        StateRow{"JustUnderTheMinimum", window(511.9, 800, {}, {}, {}), std::nullopt},
        StateRow{"SizeWithoutOrigin", window(1440, 900, {}, {}, {}), PersistedWindowState{1440, 900}},
        StateRow{"OneCoordinateIsNoOrigin", window(1440, 900, 10, {}, true),
                 PersistedWindowState{1440, 900, std::nullopt, true}},
        StateRow{"Everything", window(512, 600, -20, 30, false, 7),
                 PersistedWindowState{512, 600, PersistedWindowState::Origin{-20, 30}, false, 7u}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
