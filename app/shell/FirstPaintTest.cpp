/*
 * Shows a real window and records paints and the action in one log, so that their order can be
 * compared. One test covers both moments at which the action can be asked for, before and after
 * exposure; the other deletes the window first and expects the action never to run.
 */
#include "app/shell/FirstPaint.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPaintEvent>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace pelko::app {
namespace {

class RecordingWidget : public QWidget {
public:
    explicit RecordingWidget(std::vector<std::string>& log) : m_log(log) {}

protected:
    void paintEvent(QPaintEvent*) override { m_log.push_back(std::string("painted")); }

private:
    std::vector<std::string>& m_log;
};

// The work comes after the first paint, once, and whether the window was exposed before or after
// it was asked for.
TEST(FirstPaint, TheActionRunsOnceAfterTheWindowsFirstPaint) {
    for (const bool askedBeforeExposure : {true, false}) {
        // Declared before the window, which keeps a reference to it and so must be destroyed
        // first.
        std::vector<std::string> log;
        RecordingWidget window(log);
        window.resize(200, 100);
        window.show();
        if (!askedBeforeExposure) {
            // A logged paint proves that the window is already exposed, which takes the watcher's
            // immediate path.
            ASSERT_TRUE(testing::runMainLoopUntil([&] { return !log.empty(); }, std::chrono::seconds(60)));
        }
        afterFirstPaint(window, [&log] { log.push_back(std::string("action")); });
        ASSERT_TRUE(testing::runMainLoopUntil(
            [&] { return std::count(log.begin(), log.end(), std::string("action")) == 1; },
            std::chrono::seconds(60)));
        // Forces another paint, to show that a later one does not run the action again.
        window.update();
        ASSERT_TRUE(testing::runMainLoopUntil(
            [&] { return std::count(log.begin(), log.end(), std::string("painted")) >= 2; },
            std::chrono::seconds(60)));
        EXPECT_EQ(log.front(), std::string("painted")) << askedBeforeExposure;
        EXPECT_EQ(std::count(log.begin(), log.end(), std::string("action")), 1) << askedBeforeExposure;
    }
}

// A window that goes before it is painted takes the work with it.
TEST(FirstPaint, AWindowClosedFirstTakesTheActionWithIt) {
    std::vector<std::string> log;
    auto* window = new RecordingWidget(log);
    window->show();
    bool ran = false;
    afterFirstPaint(*window, [&ran] { ran = true; });
    delete window;
    bool turned = false;
    // Queued after anything the watcher could have posted, so once this call has run, a surviving
    // action would have run as well.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&turned] { turned = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return turned; }, std::chrono::seconds(60)));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelko::app
