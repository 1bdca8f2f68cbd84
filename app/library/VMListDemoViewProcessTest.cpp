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

#include <thread>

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

// A private home holding one installed VM "Dev", and the library window listing it; the helpers it
// launches answer their alerts with the first of `answers` they offer.
struct LibraryWithOneVM {
    explicit LibraryWithOneVM(const QStringList& answers)
        : scoped(helperEnvironment(sandbox, answers)),
          bundle(sandbox.makeInstalledVM("Dev")),
          registry(RunSessionContext{.notificationCenter = &platform::DistributedNotificationCenter::defaultCenter()}),
          store(shell.defaults(), registry, {}, sandbox.vmsFolder()) {
        store.addBundles({testing::text(bundle)});
        testing::waitForReads(store);
        window = std::make_unique<VMListDemoView>(store, delegate);
        id = store.vms().at(0).id;
        path = store.vms().at(0).bundlePath;
    }
    QString status() const { return window->rowView(id)->findChild<QLabel*>("vmRow.status")->text(); }
    QToolButton* play() const { return window->rowView(id)->findChild<QToolButton*>("vmRow.playButton"); }
    HelperProcess* helper() {
        auto* session = registry.session(path);
        return session ? session->helperProcess() : nullptr;
    }

    helper::testing::HelperSandbox sandbox;
    std::vector<std::unique_ptr<pelko::testing::ScopedEnvironment>> scoped;
    const std::filesystem::path bundle;
    testing::ShellFixture shell;
    App2VMSessionRegistry registry;
    App2VMStore store;
    App2AppDelegate delegate;
    std::unique_ptr<VMListDemoView> window;
    QUuid id;
    QString path;
};

TEST(VMListDemoViewProcess, PlayRunsTheVMAndTerminateAsksFirst) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no D-Bus session bus";
    LibraryWithOneVM library({QStringLiteral("OK")});
    auto& window = *library.window;
    auto status = [&] { return library.status(); };

    press(library.play());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Running"; }, 60s))
        << status().toStdString();

    window.focusedValues().terminateVM(*library.store.vm(library.id));
    QMessageBox* alert = window.openAlert();
    ASSERT_NE(alert, nullptr);
    for (auto* button : alert->buttons())
        if (alert->buttonRole(button) == QMessageBox::RejectRole)
            button->click();
    EXPECT_EQ(status(), "Running");
    window.focusedValues().terminateVM(*library.store.vm(library.id));
    for (auto* button : window.openAlert()->buttons())
        if (window.openAlert()->buttonRole(button) == QMessageBox::DestructiveRole)
            button->click();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Stopped"; }, 60s))
        << status().toStdString();
}

// A helper that waits on its "Files Not Stored" alert on its way out still holds the VM (its lock,
// its disk), whichever road led there: the row reads what that helper last said, a library that
// opens meanwhile reads the same, and Play brings the helper forward instead of starting a second
// one, which would find the VM held. Once the helper has ended, the row reads the VM as it was left.
struct LastAlertRoad {
    const char* name;
    void (App2VMRunSession::*ask)();
    const char* waiting;  // the row's status while the alert waits
    const char* ended;    // and once the helper has ended
};

void PrintTo(const LastAlertRoad& road, std::ostream* out) {
    *out << road.name;
}

class VMListDemoViewLastAlert : public ::testing::TestWithParam<LastAlertRoad> {};

TEST_P(VMListDemoViewLastAlert, ARowWhoseHelperStillHoldsTheVMFollowsItAndPlayBringsItForward) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no D-Bus session bus";
    const LastAlertRoad& road = GetParam();
    // No alert has a "Later" button: each one waits.
    LibraryWithOneVM library({QStringLiteral("Later")});
    auto& sandbox = library.sandbox;
    auto& registry = library.registry;
    auto& store = library.store;
    const auto& bundle = library.bundle;
    const QString& path = library.path;
    auto& center = platform::DistributedNotificationCenter::defaultCenter();
    auto status = [&] { return library.status(); };
    auto play = [&] { return library.play(); };

    press(play());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Running"; }, 60s))
        << status().toStdString();
    const qint64 helperPID = registry.session(path)->helperProcess()->processIdentifier();
    // Folders one inside the other, deeper than any path the disk keeps: the end has an alert.
    const std::filesystem::path workingCopy = bundle / ".disk.img.files";
    const std::string name(250, 'd');
    const int levels = int(platform::guestPathLimit / (name.size() + 1)) + 1;
    ASSERT_TRUE(pelko::testing::makeFolderChain(workingCopy, levels, name));

    (registry.session(path)->*road.ask)();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !sandbox.alerts().empty(); }, 60s));
    EXPECT_EQ(sandbox.alerts()[0].value("title").toString(), "Files Not Stored");
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == road.waiting; }, 60s))
        << status().toStdString();
    EXPECT_EQ(kit::readVMLockOwner(bundle / "quenby.pid"),
              kit::VMLockOwner::embedded(std::int32_t(helperPID)));

    // A library that opens meanwhile finds the helper again and reads the same state.
    App2VMSessionRegistry laterRegistry(RunSessionContext{.notificationCenter = &center});
    App2VMStore laterStore(library.shell.defaults(), laterRegistry, {}, sandbox.vmsFolder());
    testing::waitForReads(laterStore);
    VMListDemoView laterWindow(laterStore, library.delegate);
    ASSERT_EQ(laterStore.vms().size(), 1u);
    const QUuid laterID = laterStore.vms().at(0).id;
    auto laterStatus = [&] { return laterWindow.rowView(laterID)->findChild<QLabel*>("vmRow.status")->text(); };
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return laterStatus() == road.waiting; }, 60s))
        << laterStatus().toStdString();

    // Heard as the helper hears it, on a connection of another name.
    const auto listener = platform::DistributedNotificationCenter::onConnection("listener");
    bool activated = false;
    listener->addObserver(helperNotificationName(HelperNotification::activate, path),
                          [&](const auto&) { activated = true; });
    press(play());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return activated; }, 60s))
        << "the helper was not asked";
    EXPECT_EQ(status(), road.waiting);
    EXPECT_FALSE(store.lastStartError()) << store.lastStartError()->toStdString();
    ASSERT_NE(registry.session(path)->helperProcess(), nullptr);
    EXPECT_EQ(registry.session(path)->helperProcess()->processIdentifier(), helperPID) << "a second helper";

    // A signal ends it, as a logout or `quenby stop` would.
    ASSERT_EQ(::kill(pid_t(helperPID), SIGTERM), 0);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return status() == road.ended && laterStatus() == road.ended; }, 60s))
        << status().toStdString() << " / " << laterStatus().toStdString();
    EXPECT_FALSE(store.lastStartError());
    EXPECT_EQ(registry.session(path), nullptr);
    EXPECT_FALSE(std::filesystem::exists(bundle / "quenby.pid"));
    pelko::testing::cutFolderChain(workingCopy, name);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, VMListDemoViewLastAlert,
    ::testing::Values(
        LastAlertRoad{"Suspend", &App2VMRunSession::suspendIfNeeded, "Suspending\u2026", "Suspended"},
        LastAlertRoad{"ShutDown", &App2VMRunSession::requestShutDown, "Stopping\u2026", "Stopped"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Play pressed right after the helper died (killed), while its row still reads "Running", is
// not lost: the VM starts again once the session has taken the end in.
TEST(VMListDemoViewProcess, PlayRightAfterTheHelperDiedStartsTheVMAgain) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no D-Bus session bus";
    LibraryWithOneVM library({QStringLiteral("OK")});
    auto status = [&] { return library.status(); };
    auto play = [&] { return library.play(); };
    auto helper = [&] { return library.helper(); };

    press(play());
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Running"; }, 60s))
        << status().toStdString();
    HelperProcess* killed = helper();
    const qint64 killedPID = killed->processIdentifier();

    // Nothing of the main loop runs until the press: the session has not heard of the end yet.
    ASSERT_EQ(::kill(pid_t(killedPID), SIGKILL), 0);
    for (int looks = 0; !killed->isTerminated() && looks < 60000; ++looks)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(killed->isTerminated());
    EXPECT_EQ(status(), "Running");
    press(play());

    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return status() == "Running" && helper() && helper()->processIdentifier() != killedPID; }, 60s))
        << status().toStdString();
    EXPECT_FALSE(library.store.lastStartError()) << library.store.lastStartError()->toStdString();

    const qint64 startedPID = helper()->processIdentifier();
    ASSERT_EQ(::kill(pid_t(startedPID), SIGTERM), 0);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return status() == "Suspended"; }, 60s))
        << status().toStdString();
    EXPECT_EQ(library.registry.session(library.path), nullptr);
}

}  // namespace
}  // namespace pelko::app
