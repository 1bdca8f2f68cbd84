// The helper's menu bar as the controller validates it: the items of the "VM" menu follow the VM's
// state, and the application's and the window's items stay enabled whatever the state.
#include "helper/ui/RunningHelperTestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenuBar>

#include <map>
#include <string>

namespace pelko::helper {
namespace {

// Every item of the bar by its title, with whether it is enabled.
std::map<std::string, bool> enabledItems(const QMenuBar& bar) {
    std::map<std::string, bool> items;
    for (const QAction* item : bar.findChildren<QAction*>())
        if (!item->isSeparator() && !item->menu())
            items[item->text().toStdString()] = item->isEnabled();
    return items;
}

const std::map<std::string, bool> alwaysEnabled{
    {"About PelkoVM Helper", true}, {"Hide", true}, {"Quit", true}, {"Minimize", true}, {"Maximize", true},
    {"Enter Full Screen", true},
};

std::map<std::string, bool> withAlwaysEnabled(std::map<std::string, bool> vmItems) {
    vmItems.insert(alwaysEnabled.begin(), alwaysEnabled.end());
    return vmItems;
}

class HelperAppDelegateMenuBarTest : public helper::testing::RunningHelperTest {};

TEST_F(HelperAppDelegateMenuBarTest, AStoppedVMOffersOnlyStart) {
    HelperAppDelegate delegate;
    delegate.setupMenuBar();
    delegate.validateMenuItems();
    EXPECT_EQ(enabledItems(*delegate.menuBar()), withAlwaysEnabled({{"Start", true},
                                                                    {"Suspend", false},
                                                                    {"Shut Down", false},
                                                                    {"Terminate\u2026", false},
                                                                    {"Copy to Guest", false},
                                                                    {"Copy to Host", false},
                                                                    {"Automatically Sync", false},
                                                                    {"Always Allow", false}}));
}

TEST_F(HelperAppDelegateMenuBarTest, ARunningVMOffersEverythingButStartAndAlwaysAllowOnlyWhileSyncing) {
    auto& delegate = launchRunning();
    // The clipboard does not sync until the user turns it on, and there is nothing to allow.
    delegate.validateMenuItems();
    EXPECT_EQ(enabledItems(*delegate.menuBar()), withAlwaysEnabled({{"Start", false},
                                                                    {"Suspend", true},
                                                                    {"Shut Down", true},
                                                                    {"Terminate\u2026", true},
                                                                    {"Copy to Guest", true},
                                                                    {"Copy to Host", true},
                                                                    {"Automatically Sync", true},
                                                                    {"Always Allow", false}}));

    delegate.toggleClipboardSyncMenu();
    delegate.validateMenuItems();
    EXPECT_TRUE(enabledItems(*delegate.menuBar()).at("Always Allow"));
}

}  // namespace
}  // namespace pelko::helper
