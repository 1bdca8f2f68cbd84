// The Restore Images and Settings windows open within the screen: on the tests' screen as shown,
// and on the small screens of laptops (1280 by 800, 1366 by 768 with a panel) as they would be
// placed, with room for all of their content.
#include "app/restore/RestoreWindows.h"

#include "app/restore/App2RestoreImageStore.h"
#include "app/restore/RestoreImagesDemoView.h"
#include "app/restore/RestoreServiceTestSupport.h"
#include "platform/widgets/WindowPlacement.h"

#include <QApplication>
#include <QScreen>
#include <QWindow>

#include <functional>

namespace pelko::app {
namespace {

using pelko::testing::runMainLoopUntil;

const QRect laptop(0, 0, 1280, 800);
// 1366 by 768 with a 28-pixel panel along the bottom.
const QRect smallLaptop(0, 0, 1366, 740);

struct WindowRow {
    const char* name;
    std::function<QWidget*(App2IPSWService&, App2RestoreImageStore&, platform::UserDefaults&)> open;
};

class RestoreWindowFitTest : public testing::RestoreServiceTest,
                             public ::testing::WithParamInterface<WindowRow> {
protected:
    void SetUp() override {
        RestoreServiceTest::SetUp();
        m_store = std::make_unique<App2RestoreImageStore>(*m_service);
    }
    void TearDown() override {
        // The windows are the application's, one of each: this test's go with it.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == "restoreImages" || window->objectName() == "settings")
                delete window;
        m_store.reset();
        RestoreServiceTest::TearDown();
    }

    std::unique_ptr<App2RestoreImageStore> m_store;
};

// Placed by the application rather than wherever the window manager puts a window without a
// place (some put it partly below a small screen): centred in the available area, a title bar
// assumed, and within it once framed.
TEST_P(RestoreWindowFitTest, OpensCentredWithinTheScreensAvailableArea) {
    QWidget* window = GetParam().open(*m_service, *m_store, *m_defaults);
    const QRect area = window->screen()->availableGeometry();
    ASSERT_TRUE(runMainLoopUntil([&] {
        return window->isVisible() && window->windowHandle() && !window->windowHandle()->frameMargins().isNull();
    }));
    EXPECT_TRUE(runMainLoopUntil([&] {
        const QRect frame = window->frameGeometry();
        return area.contains(frame) &&
               frame.topLeft() == platform::WindowPlacement::frameFor(window->size(), std::nullopt, {area}).topLeft();
    }))
        << "the frame is at " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
}

TEST_P(RestoreWindowFitTest, ALaptopScreenHasRoomForTheWholeWindow) {
    QWidget* window = GetParam().open(*m_service, *m_store, *m_defaults);
    for (const QRect& area : {laptop, smallLaptop}) {
        SCOPED_TRACE(area.height());
        const QRect frame = platform::WindowPlacement::frameFor(window->size(), std::nullopt, {area});
        EXPECT_TRUE(area.contains(frame));
        // What the content needs at the least is no more than the window is given there: nothing
        // of it is cut off.
        const QSize given = frame.size().shrunkBy(platform::WindowPlacement::assumedFrameMargins);
        EXPECT_TRUE(given.expandedTo(window->minimumSizeHint()) == given &&
                    given.expandedTo(window->minimumSize()) == given);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RestoreWindowFitTest,
    ::testing::Values(WindowRow{"RestoreImages",
                                [](App2IPSWService&, App2RestoreImageStore& store, platform::UserDefaults&) {
                                    return static_cast<QWidget*>(showRestoreImagesWindow(store));
                                }},
                      WindowRow{"Settings",
                                [](App2IPSWService& service, App2RestoreImageStore&, platform::UserDefaults& defaults) {
                                    return static_cast<QWidget*>(showSettingsWindow(
                                        service, IconModeAccess::storedIn(defaults),
                                        UpdaterSetting{[] { return true; }, [](bool) {}}));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::app
