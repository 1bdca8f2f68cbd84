// The helper's controller on its way out, run in this process on a running VM: a Terminate that
// comes while a suspend is under way takes over, and the suspend's late completions change nothing;
// the services stop in their order.
#include "helper/ui/RunningHelperTestSupport.h"

#include "kit/bundle/VMConfigStore.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <mutex>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing::StateRecorder;
using pelko::testing::runMainLoopUntil;
using State = HelperAppDelegate::State;

struct LateCompletionRow {
    const char* name;
    // The save fails, so the suspend resumes the VM; the Terminate comes before that resume ends.
    bool saveFails;
};

void PrintTo(const LateCompletionRow& row, std::ostream* out) {
    *out << row.name;
}

class LateCompletionTest : public helper::testing::RunningHelperTest,
                           public ::testing::WithParamInterface<LateCompletionRow> {};

TEST_P(LateCompletionTest, AfterTerminateTheStateNeverComesBackFromStopping) {
    const auto& row = GetParam();
    StateRecorder states(m_bundle.string());
    auto& delegate = launchRunning();
    ASSERT_TRUE(states.waitForState("running"));

    // Posted from the line that reports the failed save, so it runs before the resume that the
    // same turn of the main loop starts can complete.
    pelko::testing::LogCapture log([&](const QString& line) {
        if (line.contains("Failed to save state"))
            QMetaObject::invokeMethod(
                qApp, [&] { delegate.terminateVM(); }, Qt::QueuedConnection);
    });
    if (row.saveFails)
        fs::create_directories(m_bundle / "suspend.vzvmsave/occupied");
    delegate.suspendVM();
    ASSERT_EQ(delegate.state(), State::suspending);
    if (!row.saveFails)
        delegate.terminateVM();

    ASSERT_TRUE(states.waitForState("stopped"));
    EXPECT_EQ(states.states(), (QStringList{"starting", "running", "suspending", "stopping", "stopped"}));
    EXPECT_EQ(delegate.state(), State::stopped);
    EXPECT_EQ(log.count("Failed to save state"), row.saveFails ? 1 : 0);
    EXPECT_FALSE(kit::VMConfigStore(kit::VMFileLayout(m_bundle)).load().isSuspended);
    EXPECT_FALSE(delegate.ownsLock());
    EXPECT_EQ(delegate.services().portForwardService(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, LateCompletionTest,
                         ::testing::Values(LateCompletionRow{"ResumeAfterAFailedSave", true}),
                         [](const auto& info) { return std::string(info.param.name); });

using HelperAppDelegateStopOrderTest = helper::testing::RunningHelperTest;

// With an icon mode the still picture comes back on the way down while the guest's event stream
// and the automation server still run: before they stop, not after.
TEST_F(HelperAppDelegateStopOrderTest, TheStillIconComesBackBeforeTheEventStreamAndServerStop) {
    changeConfig([](kit::VMStoredConfig& config) { config.iconMode = "app"; });
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString((m_bundle / "icon.png").string()), "PNG"));
    StateRecorder states(m_bundle.string());
    auto& delegate = launchRunning();
    ASSERT_TRUE(states.waitForState("running"));

    std::mutex mutex;
    QStringList lines;
    const pelko::testing::LogCapture log([&](const QString& line) {
        const std::lock_guard lock(mutex);
        lines << line;
    });
    delegate.suspendVM();
    ASSERT_TRUE(states.waitForState("stopped"));
    const std::lock_guard lock(mutex);
    const auto indexOf = [&](const QString& part) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].contains(part))
                return i;
        return qsizetype(-1);
    };
    const qsizetype icon = indexOf("PelkoVMHelper: Loaded custom icon from ");
    const qsizetype server = indexOf("HostAPIService: Stopped");
    ASSERT_GE(icon, 0) << lines.join('\n').toStdString();
    EXPECT_LT(icon, server) << lines.join('\n').toStdString();
}

}  // namespace
}  // namespace pelko::helper
