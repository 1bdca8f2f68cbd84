/*
 * Runs fades on real widgets and turns the main loop until their completions have arrived. The
 * cases cover a fade overtaken by a later one, a widget deleted before its completion is due, and
 * a fade that takes time.
 */
#include "platform/widgets/WidgetFade.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <vector>

#include <chrono>

namespace pelko::platform {
namespace {

using namespace std::chrono_literals;

TEST(WidgetFade, EveryFadeCompletesAndTheGenerationTellsTheLatest) {
    QWidget widget;
    std::vector<bool> completedAsLatest;
    quint64 first = 0, second = 0;
    // The lambda captures the variable by reference because it is assigned only when animate
    // returns, which is before the loop can run the completion.
    first = WidgetFade::animate(
        &widget, 0.0, 0ms, [&] { completedAsLatest.push_back(WidgetFade::generation(&widget) == first); });
    second = WidgetFade::animate(
        &widget, 1.0, 0ms, [&] { completedAsLatest.push_back(WidgetFade::generation(&widget) == second); });
    EXPECT_NE(first, second);
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return completedAsLatest.size() == 2; }));
    // The first completion still ran, but found generation 2 where it had been given 1.
    EXPECT_EQ(completedAsLatest, (std::vector<bool>{false, true}));
    EXPECT_DOUBLE_EQ(WidgetFade::opacity(&widget), 1.0);

    WidgetFade::setOpacity(&widget, 0.5);
    EXPECT_NE(WidgetFade::generation(&widget), second);
    EXPECT_DOUBLE_EQ(WidgetFade::opacity(&widget), 0.5);
}

TEST(WidgetFade, ACompletionWithItsOwnContextOutlivesTheWidget) {
    QObject context;
    int withContext = 0, withoutContext = 0;
    auto* faded = new QWidget;
    auto* other = new QWidget;
    WidgetFade::animate(
        faded, 0.0, 0ms, [&] { ++withContext; }, &context);
    WidgetFade::animate(other, 0.0, 0ms, [&] { ++withoutContext; });
    // Both widgets go before the loop turns, so neither completion has run yet.
    delete faded;
    delete other;
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return withContext == 1; }));
    EXPECT_EQ(withoutContext, 0);
}

TEST(WidgetFade, ReachesItsOpacityAfterItsDuration) {
    QWidget widget;
    bool done = false;
    WidgetFade::animate(&widget, 0.0, 30ms, [&] { done = true; });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return done; }));
    // Waited for separately, since the completion's timer and the animation do not finish in a
    // fixed order.
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return WidgetFade::opacity(&widget) == 0.0; }));
}

}  // namespace
}  // namespace pelko::platform
