// The sheet sizing rules: which height changes reach the window, the screen cap, the one-time
// resizable set-up, and the largest reported content height winning.
#include "app/library/SheetContentHeightKey.h"
#include "app/library/SheetSizeConfigurator.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

// Puts a configurator inside a shown 700 × 350 window. Tests ask for a height and then look at the
// window, whose size, limits and position are the result being checked.
class SheetSizeConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_window.resize(700, 350);
        // Showing the window gives it the native handle through which its screen is found.
        m_window.show();
    }
    // Gives the configurator its turn of the main queue.
    void settle() { QCoreApplication::sendPostedEvents(); }
    // setContentHeight only queues the resize, so the window has its new size only after the
    // posted events are delivered.
    void ask(double height) {
        m_configurator->setContentHeight(height);
        settle();
    }
    int screenLimit() const {
        return int(0.9 * m_window.windowHandle()->screen()->availableGeometry().height());
    }

    QWidget m_window;
    // Owned by m_window as its child, so the fixture does not delete it. The window must stay
    // declared first, since it is the parent passed here.
    SheetSizeConfigurator* m_configurator = new SheetSizeConfigurator(&m_window);
};

TEST_F(SheetSizeConfiguratorTest, ChangesOfAPointOrLessNeverReachTheWindow) {
    ask(400);
    EXPECT_EQ(m_window.height(), 400);
    // The configurator does not notice this, so the next two steps expect 330 to stay.
    m_window.resize(700, 330);  // the person drags the window smaller

    struct Step {
        double asked;
        int height;
    };
    for (const auto& step :
         {Step{400.8, 330}, Step{399.2, 330}, Step{401.5, 402}, Step{402.4, 402}, Step{399, 399}}) {
        ask(step.asked);
        EXPECT_EQ(m_window.height(), step.height) << step.asked;
        EXPECT_EQ(m_window.width(), 700) << "only the height follows the content";
    }
}

// Zero and negative heights are turned away before anything is recorded or queued, so the one-time
// set-up does not run either.
TEST_F(SheetSizeConfiguratorTest, NoHeightLeavesTheWindowAsItIs) {
    for (const double height : {0.0, -20.0}) {
        ask(height);
        EXPECT_EQ(m_window.size(), QSize(700, 350));
        EXPECT_FALSE(m_configurator->isConfigured());
        EXPECT_EQ(m_window.minimumSize(), QSize(0, 0));
    }
}

TEST_F(SheetSizeConfiguratorTest, TheFirstHeightMakesTheWindowResizableWithItsMinimumOnce) {
    // A fixed size pins both limits to 350 high, so reaching 500 shows that the limits are lifted
    // before the resize.
    m_window.setFixedSize(700, 350);
    ask(500);
    EXPECT_TRUE(m_configurator->isConfigured());
    EXPECT_EQ(m_window.minimumSize(), QSize(620, 300));
    EXPECT_EQ(m_window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_EQ(m_window.height(), 500);

    m_window.setMinimumSize(200, 100);  // set once: a later height leaves the minimum alone
    // 200 lies below the configurator's own minimum of 300, so the window could not reach it if
    // the set-up ran again.
    ask(200);
    EXPECT_EQ(m_window.minimumSize(), QSize(200, 100));
    EXPECT_EQ(m_window.height(), 200);
}

TEST_F(SheetSizeConfiguratorTest, TallContentIsCappedAtNineTenthsOfTheScreenAndKeptOnIt) {
    const QRect available = m_window.windowHandle()->screen()->availableGeometry();
    // Starting halfway down, a window nine tenths of the screen tall would run off the bottom. In
    // a free area 1000 high starting at 0, without decoration, it would go from 500 to 1400, so it
    // moves up by 400 to 100.
    m_window.move(available.left() + 20, available.top() + available.height() / 2);
    settle();
    ask(5000);
    EXPECT_EQ(m_window.height(), screenLimit());
    EXPECT_LE(m_window.frameGeometry().bottom(), available.bottom());
    EXPECT_GE(m_window.frameGeometry().top(), available.top());
    EXPECT_EQ(m_window.frameGeometry().left(), available.left() + 20);
    // The height recorded is the 5000 asked for, not the capped one, so 600 counts as a large
    // change and is applied.
    ask(600);
    EXPECT_EQ(m_window.height(), std::min(600, screenLimit()));
}

TEST(SheetSizeConfiguratorTarget, IsTheHeightCappedByTheScreenOr720OffAnyScreen) {
    EXPECT_EQ(SheetSizeConfigurator::targetHeight(2000, nullptr), 720);
    EXPECT_EQ(SheetSizeConfigurator::targetHeight(600, nullptr), 600);
    // Rounds up, so that a fraction of a point of content is not cut off.
    EXPECT_EQ(SheetSizeConfigurator::targetHeight(600.2, nullptr), 601);
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const double visible = screen->availableGeometry().height();
    // 0.95 of the free height is over the 0.9 share and gets capped; 0.5 is under it and passes
    // through.
    EXPECT_EQ(SheetSizeConfigurator::targetHeight(visible * 0.95, screen), int(std::ceil(visible * 0.9)));
    EXPECT_EQ(SheetSizeConfigurator::targetHeight(visible * 0.5, screen), int(std::ceil(visible * 0.5)));
}

// Without a parent the configurator is its own window. apply() stops there, before the set-up and
// the resize, which is why its own size stays at zero.
TEST(SheetSizeConfiguratorAlone, WithoutAWindowAHeightIsRecordedAndNotTriedAgain) {
    SheetSizeConfigurator configurator(nullptr);
    configurator.setContentHeight(400);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(configurator.lastAppliedHeight(), 400);
    EXPECT_FALSE(configurator.isConfigured());
    EXPECT_EQ(configurator.size(), QSize(0, 0));
}

// A view whose layout wants `height`.
QWidget* viewOfHeight(int height, QWidget* parent) {
    auto* view = new QWidget(parent);
    auto* layout = new QVBoxLayout(view);
    // Default margins would add to the wanted height; without them the spacing alone decides it.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(height);
    return view;
}

TEST(SheetContentHeightReporter, TheLargestReportWinsAndFollowsLayoutChanges) {
    double value = SheetContentHeightKey::defaultValue;
    // 80 and 299 arrive after larger values and change nothing, so the result is the maximum and
    // not the latest report.
    for (const double next : {120.0, 80.0, 300.0, 299.0})
        SheetContentHeightKey::reduce(value, next);
    EXPECT_EQ(value, 300.0);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* small = viewOfHeight(150, &window);
    auto* tall = viewOfHeight(420, &window);
    layout->addWidget(small);
    layout->addWidget(tall);
    SheetContentHeightReporter reporter;
    std::vector<double> reports;
    QObject::connect(&reporter, &SheetContentHeightReporter::heightChanged,
                     [&](double h) { reports.push_back(h); });
    reporter.watch(small);
    reporter.watch(tall);
    window.show();
    // Reports come from queued calls, so the loop has to run; waiting for a condition avoids
    // depending on how many turns that takes.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !reports.empty(); }, 10s));
    EXPECT_EQ(reports.back(), 420.0);

    // 150 + 400 passes the other view's 420, so the maximum moves to the view that used to be
    // smaller.
    static_cast<QVBoxLayout*>(small->layout())->addSpacing(400);  // now 550
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return reports.back() == 550.0; }, 10s));
    // Hidden views are left out of the maximum, so with both hidden only the default of 0 remains.
    tall->hide();
    small->hide();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return reports.back() == 0.0; }, 10s));
}

}  // namespace
}  // namespace pelko::app
