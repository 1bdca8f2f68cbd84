// The library's sheets open over the library window and within the screen, even with that window
// near the bottom of the screen, and the small screens of laptops (1280 by 800, 1366 by 768 with
// a panel) have room for all of each sheet's content.
#include "app/library/EditVMView.h"
#include "app/library/LibraryTestSupport.h"
#include "app/library/SheetSizeConfigurator.h"
#include "app/library/VMSheetPresenter.h"
#include "app/shell/FocusedValues.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/SheetWindow.h"
#include "platform/widgets/WindowPlacement.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;
using pelko::testing::runMainLoopUntil;
using testing::LibraryFixture;

struct SheetRow {
    const char* name;
    SheetPresenter::Sheet sheet;
    const char* objectName;
};

class VMSheetPresenterFitTest : public ::testing::TestWithParam<SheetRow> {};

TEST_P(VMSheetPresenterFitTest, TheSheetLiesWithinTheScreenAndHasRoomOnALaptop) {
    LibraryFixture library;
    const App2VM vm = library.addVM("Dev");
    testing::SheetPresenterFixture sheets(library);
    VMSheetPresenter& presenter = sheets.presenter();
    // The library window low on the tests' 800 by 800 screen.
    QWidget window;
    window.resize(640, 300);
    window.move(80, 480);
    window.show();
    ASSERT_TRUE(runMainLoopUntil([&] { return window.isVisible(); }));
    presenter.present(GetParam().sheet, &window, vm, [] {});
    auto* sheet = window.findChild<platform::SheetWindow*>(GetParam().objectName);
    ASSERT_NE(sheet, nullptr);
    // The edit sheet grows with its form once the VM's settings are read.
    if (auto* view = sheet->findChild<EditVMView*>()) {
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return !view->isLoading() && sheet->findChild<SheetSizeConfigurator*>()->isConfigured(); }, 60s));
    }
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sheet->isVisible() && sheet->windowHandle() && !sheet->windowHandle()->frameMargins().isNull();
    }));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(runMainLoopUntil([&] { return area.contains(sheet->frameGeometry()); }))
        << "the frame is at " << sheet->frameGeometry().x() << "," << sheet->frameGeometry().y() << " "
        << sheet->frameGeometry().width() << "x" << sheet->frameGeometry().height();
    EXPECT_TRUE(window.frameGeometry().intersects(sheet->frameGeometry()));

    for (const QRect& laptop : {QRect(0, 0, 1280, 800), QRect(0, 0, 1366, 740)}) {
        SCOPED_TRACE(laptop.height());
        const QRect frame = platform::WindowPlacement::frameFor(sheet->size(), std::nullopt, {laptop});
        // What the content needs at the least is no more than the sheet is given there: nothing
        // of it is cut off, its lists scroll.
        const QSize given = frame.size().shrunkBy(platform::WindowPlacement::assumedFrameMargins);
        EXPECT_EQ(given.expandedTo(sheet->minimumSizeHint()), given);
        EXPECT_EQ(given.expandedTo(sheet->minimumSize()), given);
    }
    sheet->end();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VMSheetPresenterFitTest,
    ::testing::Values(SheetRow{"Create", SheetPresenter::Sheet::create, "createVM.sheet"},
                      SheetRow{"Edit", SheetPresenter::Sheet::edit, "editVM.sheet"},
                      SheetRow{"Clone", SheetPresenter::Sheet::clone, "cloneVM.sheet"},
                      SheetRow{"CreateSnapshot", SheetPresenter::Sheet::createSnapshot, "createSnapshot.sheet"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::app
