// The library window with the real helper, copied into a bundle of a private home, running the
// simulated machine: a row's play button runs the VM and the row follows it.
#include "app/library/VMListDemoView.h"

#include "app/library/VMRowView.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/App2VMSessionRegistry.h"
#include "app/shell/App2VMStore.h"
#include "app/shell/ShellTestSupport.h"
#include "helper/runtime/HelperProcessTestSupport.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QLabel>
#include <QToolButton>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

TEST(VMListDemoViewProcess, PlayRunsTheVMAndTerminateAsksFirst) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no D-Bus session bus";
    helper::testing::HelperSandbox sandbox;
    const auto environment = sandbox.helperEnvironment({QStringLiteral("OK")});
    std::vector<std::unique_ptr<pelko::testing::ScopedEnvironment>> scoped;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "QT_PLUGIN_PATH",
                             "QT_QPA_GENERIC_PLUGINS"})
        scoped.push_back(std::make_unique<pelko::testing::ScopedEnvironment>(
            name, environment.value(QString::fromLatin1(name)).toStdString()));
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

    window.rowView(id)->findChild<QToolButton*>("vmRow.playButton")->click();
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

}  // namespace
}  // namespace pelko::app
