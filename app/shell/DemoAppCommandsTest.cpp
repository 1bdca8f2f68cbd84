/*
 * Checks the enabling rules on their own and then the commands against a real store with fake
 * windows and a fake updater. The first test calls the static predicates with a table of status
 * texts. The others build the commands object, change the store or the updater, and expect the
 * enabled flags to follow at once, without running the event loop in between. They rely on
 * trigger() doing nothing for a disabled action.
 */
#include "app/shell/DemoAppCommands.h"

#include "app/shell/FocusedValues.h"
#include "app/shell/ShellTestSupport.h"
#include "app/shell/SoftwareUpdater.h"

#include <gtest/gtest.h>

#include <QAction>

namespace pelko::app {
namespace {

TEST(DemoAppCommands, EnablingFollowsTheRowsStatusTextExactly) {
    struct Case {
        QString status;
        bool installed;
        bool start, suspend, terminate;
    };
    // The columns are status, installed, start, suspend, terminate. Near misses such as "Running
    // (PID 4242)" or "Stopping..." with three dots do not read as live, so they allow a start and
    // nothing else. The last row shows that the installed flag matters for starting alone.
    const Case cases[] = {
        {"Running", true, false, true, true},
        {"Stopping\u2026", true, false, false, true},
        {"Starting\u2026", true, false, false, false},
        {"Suspending\u2026", true, false, false, false},
        {"Stopped", true, true, false, false},
        {"Suspended", true, true, false, false},
        {"Error", true, true, false, false},
        {"Running (PID 4242)", true, true, false, false},
        {"Running (managed by app, PID 4242)", true, true, false, false},
        {"Stopping...", true, true, false, false},
        {"Stopped", false, false, false, false},
        {"Not Installed", false, false, false, false},
        {"Running", false, false, true, true},
    };
    for (const auto& c : cases) {
        const App2VM vm{QUuid::createUuid(), "Dev", "/VMs/Dev.PelkoVM", "macOS 15.1", c.status, c.installed};
        EXPECT_EQ(DemoAppCommands::canStart(vm), c.start) << c.status.toStdString();
        EXPECT_EQ(DemoAppCommands::canSuspend(vm), c.suspend) << c.status.toStdString();
        EXPECT_EQ(DemoAppCommands::canTerminate(vm), c.terminate) << c.status.toStdString();
    }
    EXPECT_FALSE(DemoAppCommands::canStart(std::nullopt));
    EXPECT_FALSE(DemoAppCommands::canSuspend(std::nullopt));
    EXPECT_FALSE(DemoAppCommands::canTerminate(std::nullopt));
}

// Records the ids it is asked to open. It reports "main" as its one available window, which is why
// the test expects the settings action to be disabled.
class Scenes : public SceneOpener {
public:
    bool canOpenWindow(const QString& id) const override { return id == "main"; }
    void openWindow(const QString& id) override { opened << id; }
    QStringList opened;
};

class Updater : public SoftwareUpdater {
public:
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    void checkForUpdates() override { ++checks; }
    void checkForUpdatesInBackground() override {}
    // The flag is set before the signal goes out, because the refresh that follows reads the flag
    // again.
    void change(bool value) {
        canCheck = value;
        emit canCheckForUpdatesChanged(value);
    }
    bool canCheck = false;
    int checks = 0;
};

TEST(DemoAppCommands, CommandsActOnTheStoresRowOfTheFocusedVM) {
    // The forced start error makes the later start end in a session with the status "Error: Boom".
    testing::ShellFixture fixture({"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Boom"});
    auto store = fixture.makeStore();
    store->addBundles({testing::text(fixture.folder().makeBundle("Dev.PelkoVM"))});
    // Bundles are read asynchronously, so the store's first row can be used only after this wait.
    testing::waitForReads(*store);
    // With no updater behind the view model, checking for updates must be off.
    CheckForUpdatesViewModel noUpdater(nullptr);
    Scenes scenes;
    DemoAppCommands commands(*store, noUpdater, scenes);

    // No library window in front: the VM commands are off and Create VM… does nothing.
    EXPECT_FALSE(commands.action("start")->isEnabled());
    EXPECT_FALSE(commands.action("terminate")->isEnabled());
    EXPECT_FALSE(commands.action("checkForUpdates")->isEnabled());
    EXPECT_FALSE(commands.action("settings")->isEnabled());
    commands.action("createVM")->trigger();

    // A copy, whose status stays as it was while the store's row moves on below.
    App2VM focused = store->vms()[0];
    int createSheets = 0;
    std::optional<App2VM> terminating;
    commands.setFocusedValuesSource([&] {
        return FocusedValues{focused, [&] { ++createSheets; }, [&](const App2VM& vm) { terminating = vm; }};
    });
    EXPECT_TRUE(commands.action("start")->isEnabled());
    commands.action("createVM")->trigger();
    EXPECT_EQ(createSheets, 1);

    // The store's row counts, not the focused copy.
    store->updateStatus(focused.id, "Running");
    EXPECT_FALSE(commands.action("start")->isEnabled());
    EXPECT_TRUE(commands.action("suspend")->isEnabled());
    EXPECT_TRUE(commands.action("shutDown")->isEnabled());
    commands.action("terminate")->trigger();
    ASSERT_TRUE(terminating);
    // The focused copy was never changed, so "Running" can only have come from the store's row.
    EXPECT_EQ(terminating->status, "Running");

    // Start has to be enabled again first, or the trigger would do nothing.
    store->updateStatus(focused.id, "Stopped");
    commands.action("start")->trigger();
    ASSERT_TRUE(fixture.registry().session(focused.bundlePath));
    EXPECT_EQ(fixture.registry().session(focused.bundlePath)->statusText(), "Error: Boom");

    commands.action("virtualMachines")->trigger();
    EXPECT_EQ(scenes.opened, QStringList{"main"});
}

TEST(DemoAppCommands, CheckForUpdatesFollowsTheUpdatersFlag) {
    testing::ShellFixture fixture;
    auto store = fixture.makeStore();
    Updater updater;
    CheckForUpdatesViewModel viewModel(&updater);
    Scenes scenes;
    DemoAppCommands commands(*store, viewModel, scenes);
    EXPECT_FALSE(commands.action("checkForUpdates")->isEnabled());
    // Still disabled, so this trigger must not reach the updater.
    commands.action("checkForUpdates")->trigger();
    updater.change(true);
    EXPECT_TRUE(commands.action("checkForUpdates")->isEnabled());
    commands.action("checkForUpdates")->trigger();
    updater.change(false);
    EXPECT_FALSE(commands.action("checkForUpdates")->isEnabled());
    // Of the two triggers, just the one made while the flag was true counts.
    EXPECT_EQ(updater.checks, 1);
}

}  // namespace
}  // namespace pelko::app
