// The display's shape for a view: its width kept, its height in the view's proportions.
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

void PrintTo(const ShapeRow& row, std::ostream* out) {
    *out << row.name;
}

class DisplayShapeTest : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(DisplayShapeTest, KeepsTheWidthAndTakesTheViewsProportions) {
    const auto& row = GetParam();
    EXPECT_EQ(DisplayShape::following(row.display, row.view), row.shaped);
}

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

}  // namespace
}  // namespace pelko::platform
