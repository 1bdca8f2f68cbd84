// The library window with the real helper, copied into a bundle of a private home, running the
// simulated machine: a row's play button runs the VM and the row follows it.
#include "app/library/VMListDemoView.h"

#include "app/library/VMRowView.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/HelperProcess.h"
#include "app/shell/ShellTestSupport.h"
#include "helper/runtime/HelperProcessTestSupport.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <signal.h>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

// The environment of the helpers this process launches: the sandbox's, with its alerts answered
// by the first of `answers` they offer.
std::vector<std::unique_ptr<pelko::testing::ScopedEnvironment>> helperEnvironment(
    const helper::testing::HelperSandbox& sandbox, const QStringList& answers) {
    const auto environment = sandbox.helperEnvironment(answers);
    std::vector<std::unique_ptr<pelko::testing::ScopedEnvironment>> scoped;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "QT_PLUGIN_PATH",
                             "QT_QPA_GENERIC_PLUGINS"})
        scoped.push_back(std::make_unique<pelko::testing::ScopedEnvironment>(
            name, environment.value(QString::fromLatin1(name)).toStdString()));
    return scoped;
}

void press(QAbstractButton* button) {
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
}

TEST(VMListDemoViewProcess, PlayRunsTheVMAndTerminateAsksFirst) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no D-Bus session bus";
    helper::testing::HelperSandbox sandbox;
    const auto scoped = helperEnvironment(sandbox, {QStringLiteral("OK")});
    const auto bundle = sandbox.makeInstalledVM("Dev");
    testing::ShellFixture fixture;
    App2VMSessionRegistry registry(
        RunSessionContext{.notificationCenter = &platform::DistributedNotificationCenter::defaultCenter()});
    App2VMStore store(fixture.defaults(), registry, {}, sandbox.vmsFolder());
    store.addBundles({testing::text(bundle)});
    testing::waitForReads(store);
    App2AppDelegate delegate;
    VMListDemoView window(store, delegate);
    const QUuid id = store.vms().at(0).id;
    auto status = [&] { return window.rowView(id)->findChild<QLabel*>("vmRow.status")->text(); };

    press(window.rowView(id)->findChild<QToolButton*>("vmRow.playButton"));
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Running"; }, 60s))
        << status().toStdString();

    window.focusedValues().terminateVM(*store.vm(id));
    QMessageBox* alert = window.openAlert();
    ASSERT_NE(alert, nullptr);
    for (auto* button : alert->buttons())
        if (alert->buttonRole(button) == QMessageBox::RejectRole)
            button->click();
    EXPECT_EQ(status(), "Running");
    window.focusedValues().terminateVM(*store.vm(id));
    for (auto* button : window.openAlert()->buttons())
        if (window.openAlert()->buttonRole(button) == QMessageBox::DestructiveRole)
            button->click();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Stopped"; }, 60s))
        << status().toStdString();
}

// A helper that waits on its "Files Not Stored" alert on its way out still holds the VM (its lock,
// its disk): the row reads what that helper last said, and Play brings the helper forward instead
// of starting a second one, which would find the disk in use. Once the helper has ended, the row
// reads the suspended VM.
TEST(VMListDemoViewProcess, ARowWhoseHelperStillHoldsTheVMFollowsItAndPlayBringsItForward) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no D-Bus session bus";
    helper::testing::HelperSandbox sandbox;
    // No alert has a "Later" button: each one waits.
    const auto scoped = helperEnvironment(sandbox, {QStringLiteral("Later")});
    const auto bundle = sandbox.makeInstalledVM("Dev");
    testing::ShellFixture fixture;
    auto& center = platform::DistributedNotificationCenter::defaultCenter();
    App2VMSessionRegistry registry(RunSessionContext{.notificationCenter = &center});
    App2VMStore store(fixture.defaults(), registry, {}, sandbox.vmsFolder());
    store.addBundles({testing::text(bundle)});
    testing::waitForReads(store);
    App2AppDelegate delegate;
    VMListDemoView window(store, delegate);
    const QUuid id = store.vms().at(0).id;
    const QString path = store.vms().at(0).bundlePath;
    auto status = [&] { return window.rowView(id)->findChild<QLabel*>("vmRow.status")->text(); };
    auto play = [&] { return window.rowView(id)->findChild<QToolButton*>("vmRow.playButton"); };

    press(play());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Running"; }, 60s))
        << status().toStdString();
    const qint64 helperPID = registry.session(path)->helperProcess()->processIdentifier();
    // Folders one inside the other, deeper than any path the disk keeps: the end has an alert.
    const std::filesystem::path workingCopy = bundle / ".disk.img.files";
    const std::string name(250, 'd');
    const int levels = int(platform::guestPathLimit / (name.size() + 1)) + 1;
    ASSERT_TRUE(pelko::testing::makeFolderChain(workingCopy, levels, name));

    registry.session(path)->suspendIfNeeded();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !sandbox.alerts().empty(); }, 60s));
    EXPECT_EQ(sandbox.alerts()[0].value("title").toString(), "Files Not Stored");
    EXPECT_EQ(status(), "Suspending\u2026");
    EXPECT_EQ(kit::readVMLockOwner(bundle / "quenby.pid"),
              kit::VMLockOwner::embedded(std::int32_t(helperPID)));

    // Heard as the helper hears it, on a connection of another name.
    const auto listener = platform::DistributedNotificationCenter::onConnection("listener");
    bool activated = false;
    listener->addObserver(helperNotificationName(HelperNotification::activate, path),
                          [&](const auto&) { activated = true; });
    press(play());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return activated; }, 60s))
        << "the helper was not asked";
    EXPECT_EQ(status(), "Suspending\u2026");
    EXPECT_FALSE(store.lastStartError()) << store.lastStartError()->toStdString();
    ASSERT_NE(registry.session(path)->helperProcess(), nullptr);
    EXPECT_EQ(registry.session(path)->helperProcess()->processIdentifier(), helperPID) << "a second helper";

    // A signal ends it, as a logout or `quenby stop` would.
    ASSERT_EQ(::kill(pid_t(helperPID), SIGTERM), 0);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Suspended"; }, 60s))
        << status().toStdString();
    EXPECT_FALSE(store.lastStartError());
    EXPECT_EQ(registry.session(path), nullptr);
    EXPECT_FALSE(std::filesystem::exists(bundle / "quenby.pid"));
    pelko::testing::cutFolderChain(workingCopy, name);
}

}  // namespace
}  // namespace pelko::app
