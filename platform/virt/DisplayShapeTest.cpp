// The display's shape for a view (its width kept, its height in the view's proportions), and where
// a display shows in a view.
#include "platform/virt/DisplayShape.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

struct ShapeRow {
    const char* name;
    QSize display;
    QSize view;
    QSize shaped;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const ShapeRow& row, std::ostream* out) {
    *out << row.name;
}

class DisplayShapeTest : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(DisplayShapeTest, KeepsTheWidthAndTakesTheViewsProportions) {
    const auto& row = GetParam();
    EXPECT_EQ(DisplayShape::following(row.display, row.view), row.shaped);
}

// A view of 1000 by 701 gives 2560 * 0.701 = 1794.56, rounded to 1795. At 512 by 1400 the
// proportion of about 2.73 is cut to 1.25, hence 3200; at 2000 by 300 the 0.15 is raised to
// 0.3125, hence 800. An empty view or display gives the display back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rows, DisplayShapeTest,
    ::testing::Values(ShapeRow{"FourByThreeView", {2560, 1600}, {1024, 768}, {2560, 1920}},
                      ShapeRow{"SameProportions", {2560, 1600}, {1024, 640}, {2560, 1600}},
                      ShapeRow{"BackToSixteenByTen", {2560, 1920}, {1024, 640}, {2560, 1600}},
                      ShapeRow{"RoundsToThePixel", {2560, 1600}, {1000, 701}, {2560, 1795}},
                      ShapeRow{"TallViewStopsAtTheTallest", {2560, 1600}, {512, 1400}, {2560, 3200}},
                      ShapeRow{"FlatViewStopsAtTheFlattest", {2560, 1600}, {2000, 300}, {2560, 800}},
                      ShapeRow{"EmptyView", {2560, 1600}, {0, 0}, {2560, 1600}},
                      ShapeRow{"NoDisplay", {0, 0}, {1024, 768}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlacementRow {
    const char* name;
    QSize display;
    QSize view;
    QRect placed;
};

void PrintTo(const PlacementRow& row, std::ostream* out) {
    *out << row.name;
}

// A fixture of its own, as a parameterized fixture takes one row type and these rows expect a
// rectangle, not a size.
class DisplayPlacementTest : public ::testing::TestWithParam<PlacementRow> {};

TEST_P(DisplayPlacementTest, FillsTheViewUnlessTheShapesDifferByMoreThanAPixel) {
    const auto& row = GetParam();
    EXPECT_EQ(DisplayShape::placement(row.display, row.view), row.placed);
}

// A 640 by 480 display in 640 by 360 scales to 480 by 360, leaving (640 - 480) / 2 = 80 on each
// side. For 1280 by 800 in 1600 by 1003 neither side matches: 1280 * 1003 / 1600 rounds to 802,
// not 800, and 800 * 1600 / 1003 to 1276, not 1280. It is scaled to 1600 by 1000, and the 3 spare
// rows halve to an offset of 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, DisplayPlacementTest,
    ::testing::Values(
        PlacementRow{"SameSize", {640, 480}, {640, 480}, {0, 0, 640, 480}},
        PlacementRow{"SameProportions", {2560, 1600}, {1600, 1000}, {0, 0, 1600, 1000}},
        // The display that follows a 1600 by 1001 view is 1280 by 801: scaled to fit it would
        // leave the view's last column black.
        PlacementRow{"HeightRoundedToThePixel", {1280, 801}, {1600, 1001}, {0, 0, 1600, 1001}},
        PlacementRow{"WidthRoundedToThePixel", {801, 1280}, {1001, 1600}, {0, 0, 1001, 1600}},
        PlacementRow{"NarrowerDisplayHasBandsAtTheSides", {640, 480}, {640, 360}, {80, 0, 480, 360}},
        PlacementRow{"FlatterDisplayHasBandsAboveAndBelow", {1600, 1000}, {1024, 768}, {0, 64, 1024, 640}},
        PlacementRow{"TwoPixelsOffIsAnotherShape", {1280, 800}, {1600, 1003}, {0, 1, 1600, 1000}},
        PlacementRow{"EmptyView", {640, 480}, {0, 0}, {}}, PlacementRow{"NoDisplay", {0, 0}, {640, 480}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
