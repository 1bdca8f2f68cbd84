/*
 * Runs a real "sleep" process to check which processes can be attached to and that the end of one
 * is reported. QProcess owns the child, while the handles under test merely observe and signal it.
 */
#include "app/shell/HelperProcess.h"

#include "kit/bundle/BundleTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <signal.h>

namespace pelko::app {
namespace {

TEST(HelperProcess, OnlyALiveProcessRunningTheGivenProgramIsTaken) {
    QProcess sleeper;
    sleeper.start("sleep", {"60"});
    ASSERT_TRUE(sleeper.waitForStarted());
    const qint64 pid = sleeper.processId();
    const std::filesystem::path sleep = QStandardPaths::findExecutable("sleep").toStdString();

    EXPECT_TRUE(HelperProcess::attachVerified(pid, sleep));
    // The process is alive and belongs to this user, so the differing program alone must cause the
    // refusal.
    EXPECT_FALSE(
        HelperProcess::attachVerified(pid, "/nonexistent/Helper/Dev.app/Contents/MacOS/PelkoVMHelper"));
    EXPECT_FALSE(HelperProcess::attach(kit::testing::deadProcessID()));
    EXPECT_FALSE(HelperProcess::attach(0));
    EXPECT_FALSE(HelperProcess::attach(1)) << "init is never a helper";

    // Its end is seen as it happens, without waiting for the process.
    auto held = HelperProcess::attach(pid);
    ASSERT_TRUE(held);
    bool ended = false;
    QObject::connect(held.get(), &HelperProcess::terminated, [&] { ended = true; });
    EXPECT_FALSE(held->isTerminated());
    held->terminate();
    // The notifier needs a running event loop to deliver the signal, so the test turns it until
    // the flag is set.
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return ended; }));
    EXPECT_TRUE(held->isTerminated());
    sleeper.waitForFinished();
    // sleep does not handle SIGTERM, and QProcess reports death by a signal as a crash.
    EXPECT_EQ(sleeper.exitStatus(), QProcess::CrashExit) << "ended by the signal";
}

}  // namespace
}  // namespace pelko::app
