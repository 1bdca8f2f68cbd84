#include "peers/guest/GraphicsGate.h"
#include "peers/guest/ScreenRenderer.h"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <future>

namespace pelko::guest {
namespace {

TEST(GraphicsGateTest, DrawingWaitsUntilTheGateOpensAndThenGoesOn) {
    GraphicsGate::close();
    auto icon = std::async(std::launch::async, [] { return ScreenRenderer::appIcon("Finder", 16); });
    // An icon drawn without waiting would be done long before this, even on a busy machine.
    const auto early = icon.wait_for(std::chrono::milliseconds(300));
    GraphicsGate::open();
    EXPECT_EQ(early, std::future_status::timeout);
    EXPECT_EQ(icon.get().size(), QSize(16, 16));
    // Once open, it stays open.
    EXPECT_EQ(ScreenRenderer::appIcon("Finder", 8).size(), QSize(8, 8));
}

}  // namespace
}  // namespace pelko::guest
