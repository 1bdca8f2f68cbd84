/*
 * Drives a real toolbar in a real main window and reads the outcome from button texts, symbol
 * properties, menu actions, popover contents and the calls a recording delegate notes down. The
 * plain fixture clicks buttons and triggers actions directly. The routing fixture built on it
 * sends pointer and key events through the window and the helper's event filter, which matters
 * where one press both reaches an open popover and fires a button. The parameterised suites at the
 * end run one scenario over several kinds of popover. The kept arrangement lives in settings
 * shared by the whole run, so each test starts by removing it.
 */
#include "helper/ui/HelperToolbar.h"

#include "helper/common/BundleConfigWriter.h"
#include "helper/runtime/HelperEventFilter.h"
#include "helper/ui/ApplicationRoutingTestSupport.h"
#include "helper/ui/IconChooserContentViewController.h"
#include "helper/ui/PopoverManager.h"
#include "helper/ui/ToolbarCustomizeDialog.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/Popover.h"
#include "platform/widgets/SystemSymbol.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pelko::helper {
namespace {

using ID = HelperToolbar::ItemID;
using kit::GuestToolsStatus;

// Notes most decisions as short strings in the order they arrive. The overrides with empty bodies
// record nothing, so a test cannot tell from the list whether those were called.
class RecordingDelegate : public HelperToolbarDelegate {
public:
    // Several tests compare the whole list, so a newly recorded call makes them fail even where it
    // is unrelated to what they check.
    QStringList calls;

    void toolbarDidRequestShutDown(HelperToolbar&) override { calls << "shutDown"; }
    void toolbarDidRequestTerminate(HelperToolbar&) override { calls << "terminate"; }
    void toolbarDidDetectNewQueuedFiles(HelperToolbar&) override { calls << "newQueuedFiles"; }
    void toolbarDidSelectClipboardSyncMode(HelperToolbar&, const QString& mode) override {
        calls << "clipboard:" + mode;
    }
    void toolbarDidToggleCaptureSystemKeys(HelperToolbar&, bool on) override {
        calls << flag("captureKeys", on);
    }
    void toolbarDidToggleCaptureQuit(HelperToolbar&, bool on) override { calls << flag("captureQuit", on); }
    void toolbarDidToggleCaptureHide(HelperToolbar&, bool on) override { calls << flag("captureHide", on); }
    void toolbarDidToggleOpenURLsAutomatically(HelperToolbar&, bool on) override {
        calls << flag("openURLs", on);
    }
    // An empty result is the success answer, so no error text reaches a panel.
    std::optional<QString> toolbarDidAddPortForward(HelperToolbar&, std::uint16_t, std::uint16_t) override {
        return std::nullopt;
    }
    void toolbarDidRemovePortForward(HelperToolbar&, std::uint16_t) override {}
    void toolbarDidToggleAutoPortMap(HelperToolbar&, bool) override {}
    void toolbarDidBlockPort(HelperToolbar&, std::uint16_t) override {}
    void toolbarDidUnblockPort(HelperToolbar&, std::uint16_t) override {}
    void toolbarDidUnblockAllPorts(HelperToolbar&) override {}
    void toolbarDidAddSharedFolder(HelperToolbar&, const QString&, bool) override {}
    void toolbarDidRemoveSharedFolder(HelperToolbar&, const QUuid&) override {}
    void toolbarDidSetSharedFolderReadOnly(HelperToolbar&, bool, const QUuid&) override {}
    void toolbarDidRequestReceiveFiles(HelperToolbar&) override {}
    void toolbarDidRequestDenyFiles(HelperToolbar&) override {}
    void toolbarClipboardPermissionDidAllowOnce(HelperToolbar&) override {}
    void toolbarClipboardPermissionDidDeny(HelperToolbar&) override {}
    void toolbarClipboardPermissionDidAlwaysAllow(HelperToolbar&) override {}
    void toolbarURLPermissionDidDeny(HelperToolbar&, const QString& url) override { calls << "deny:" + url; }
    void toolbarURLPermissionDidAllowOnce(HelperToolbar&, const QString& url) override {
        calls << "open:" + url;
    }
    void toolbarURLPermissionDidAlwaysAllow(HelperToolbar&, const QStringList& urls) override {
        // The addresses are joined in the order given, and a test counts the commas to learn how
        // many came.
        calls << "always:" + urls.join(',');
    }
    void toolbarDidRequestIconChooser(HelperToolbar& toolbar) override {
        calls << "iconChooser";
        // Recorded first, then handed to the hook, which can open the chooser from inside the
        // callback as a controller would.
        if (onIconChooser)
            onIconChooser(toolbar);
    }
    // Empty unless a test sets it; the request is then just recorded and no chooser opens.
    std::function<void(HelperToolbar&)> onIconChooser;
    void toolbarDidSelectIconMode(HelperToolbar&, const std::optional<QString>&,
                                  const std::optional<QImage>&) override {}
    void toolbarDidRequestPortForwardEditor(HelperToolbar&) override { calls << "portForwardEditor"; }
    void toolbarDidClosePortForwardPopover(HelperToolbar&) override { calls << "closePortForwards"; }
    void toolbarDidCloseQueuedFilesPopover(HelperToolbar&) override { calls << "closeFiles"; }
    void toolbarDidCloseClipboardPermissionPopover(HelperToolbar&) override { calls << "closeClipboard"; }
    void toolbarDidCloseURLPermissionPopovers(HelperToolbar&) override { calls << "closeURLs"; }

private:
    // The bool is formatted as a number: flag("captureKeys", false) gives "captureKeys:0".
    static QString flag(const char* name, bool on) { return QString("%1:%2").arg(name).arg(on); }
};

// The fixture's toolbar starts in a window, with the default items, a VM taken as running and no
// guest tools. Tests change it through its setters and read the result back.
class HelperToolbarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are those of the whole test run: start with no arrangement kept.
        platform::UserDefaults::standard().remove(HelperToolbar::identifier);
        m_toolbar.setDelegate(&m_delegate);
        m_window.addToolBar(m_toolbar.toolbar());
        auto manager = std::make_unique<PopoverManager>(&m_window);
        // Links the manager to the toolbar's own choice of anchor, so a popover points at
        // whichever item anchorView finds on the window.
        manager->setAnchorViewResolver(
            [this](const QString& identifier) { return m_toolbar.anchorView(identifier); });
        m_toolbar.setPopoverManager(std::move(manager));
        // Done after the delegate and the manager are in place and before the window is shown, so
        // the items are there when it comes up.
        m_toolbar.setItemIdentifiers(HelperToolbar::defaultItemIdentifiers());
        m_window.show();
    }

    QToolButton* button(const QString& identifier) { return m_toolbar.item(identifier); }
    // Reads the name kept as a dynamic property on the button, so the tests compare symbols by
    // name and not by pixels.
    static QString symbol(const QWidget* widget) { return widget->property("symbolName").toString(); }
    // A toolbar shows or hides its widgets through their actions.
    bool shown(const QString& identifier) {
        // Also false when the item is not on the toolbar at all, as no action then matches.
        QToolBar* bar = m_toolbar.toolbar();
        for (QAction* action : bar->actions())
            if (bar->widgetForAction(action) == button(identifier))
                return action->isVisible();
        return false;
    }

    // The VM menu as a person sees it after opening it.
    QList<QAction*> openVMMenu() {
        // Emits the signal that precedes an opening, so the menu is refilled without a popup
        // coming up. Actions obtained from an earlier call are deleted by it.
        emit m_toolbar.captureCommandsMenu()->aboutToShow();
        return m_toolbar.captureCommandsMenu()->actions();
    }
    // Opens the menu anew on every call, so the result reflects the current state and stays valid
    // just until the next fill. Keep no pointer from it across another call.
    QAction* vmMenuItem(const QString& title) {
        for (QAction* action : openVMMenu())
            if (action->text() == title)
                return action;
        return nullptr;
    }
    // The parent must have a submenu: its menu is used without a check.
    static QAction* subItem(QAction* parent, const QString& title) {
        for (QAction* action : parent->menu()->actions())
            if (action->text() == title)
                return action;
        return nullptr;
    }

    // Members are destroyed in reverse order: the window goes first, then the toolbar, and the
    // delegate last, so the toolbar can still call it while it is torn down.
    RecordingDelegate m_delegate;
    HelperToolbar m_toolbar;
    QMainWindow m_window;
};

// Checks the state before any setter has run, hence the tooltips that ask for the tools and the
// Ports and Clipboard symbols without fill.
TEST_F(HelperToolbarTest, BuildsTheNineItemsInTheDefaultOrderWithTheirTextsAndSymbols) {
    struct Row {
        QString identifier, label, toolTip, symbol, accessibility;
    };
    const Row rows[] = {
        {ID::iconChooser, "Icon", "Change VM icon", "photo", "Icon"},
        {ID::portForwards, "Ports", "Install Pelko Tools to manage port forwards", "powerplug",
         "Port Forwards"},
        {ID::sharedFolders, "Folders", "Manage shared folders", "folder.badge.gearshape", "Shared Folders"},
        {ID::clipboardSync, "Clipboard", "Install Pelko Tools to use clipboard sync", "clipboard",
         "Clipboard Sync"},
        {ID::captureKeys, "Capture Inputs", "Inputs captured by VM", "cursorarrow.square.fill",
         "Capture Inputs"},
        {ID::captureCommands, "Menu", "VM actions and settings", "ellipsis.circle", "VM Menu"},
        {ID::queuedFiles, "Files", "Receive files from guest", "arrow.down.doc", "Receive Files"},
        {ID::shutDown, "Shut Down", "Shut down the guest OS gracefully", "power", "Shut Down"},
        {ID::terminate, "Terminate", "Force terminate VM immediately", "xmark.circle", "Terminate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.identifier.toStdString());
        // Asserted rather than expected, because the lines below use the pointer.
        QToolButton* item = button(row.identifier);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), row.label);
        EXPECT_EQ(item->toolTip(), row.toolTip);
        EXPECT_EQ(symbol(item), row.symbol);
        EXPECT_FALSE(item->icon().isNull());
        EXPECT_EQ(item->accessibleName(), row.accessibility);
        EXPECT_EQ(item->size(), QSize(36, 32));
    }
    // With no queued files the item exists, as the loop has just found it, but its action is
    // hidden.
    EXPECT_FALSE(shown(ID::queuedFiles));
    // Both a known identifier without a button and an unknown one give null, so callers of
    // makeItem have to check.
    EXPECT_EQ(m_toolbar.makeItem(ID::guestToolsStatus), nullptr);
    EXPECT_EQ(m_toolbar.makeItem("unknown"), nullptr);
    EXPECT_EQ(HelperToolbar::allowedItemIdentifiers().size(), 11);
}

// One and two are both needed to catch the plural, and the row with none checks that the bare
// label returns.
TEST_F(HelperToolbarTest, CountsGiveTheLabelsAndTheFilesItemShowsOnlyWithFiles) {
    struct Row {
        int count;
        QString ports, folders, files;
        bool filesShown;
        QString folderSymbol;
    };
    const Row rows[] = {
        {0, "Ports", "Folders", "Files", false, "folder.badge.gearshape"},
        {1, "1 Port", "1 Folder", "1 File", true, "folder.fill.badge.gearshape"},
        {2, "2 Ports", "2 Folders", "2 Files", true, "folder.fill.badge.gearshape"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        // The label depends on the number of entries alone, so default entries will do.
        m_toolbar.setPortForwardEntries(std::vector<PortForwardEntry>(row.count));
        // The vector repeats one entry, so with two folders both have the same id and path; only
        // their count matters here.
        m_toolbar.setSharedFolderEntries(
            std::vector<SharedFolderEntry>(row.count, {QUuid::createUuid(), "/x", false}));
        m_toolbar.setQueuedFileCount(row.count);
        EXPECT_EQ(button(ID::portForwards)->text(), row.ports);
        EXPECT_EQ(button(ID::sharedFolders)->text(), row.folders);
        EXPECT_EQ(symbol(button(ID::sharedFolders)), row.folderSymbol);
        EXPECT_FALSE(button(ID::sharedFolders)->icon().isNull());
        EXPECT_EQ(button(ID::queuedFiles)->text(), row.files);
        EXPECT_EQ(shown(ID::queuedFiles), row.filesShown);
    }
}

// The filled symbol needs both connected tools and the switch turned on. In the third row the
// switch and the mode are on, but without tools both symbols stay plain and the tooltips ask for
// the tools. A connection still being made counts as no tools.
TEST_F(HelperToolbarTest, PortsAndClipboardFollowTheGuestToolsAndTheirSwitches) {
    struct Row {
        GuestToolsStatus status;
        bool autoMap;
        QString mode;
        QString portsSymbol, portsTip, clipboardSymbol, clipboardTip;
    };
    const QString noTools = "Install Pelko Tools to use clipboard sync";
    const Row rows[] = {
        {GuestToolsStatus::connected, true, "hostToGuest", "powerplug.fill", "Manage port forwards",
         "clipboard.fill", "Clipboard sync enabled"},
        {GuestToolsStatus::connected, false, "disabled", "powerplug", "Manage port forwards", "clipboard",
         "Clipboard sync disabled"},
        {GuestToolsStatus::notFound, true, "bidirectional", "powerplug",
         "Install Pelko Tools to manage port forwards", "clipboard", noTools},
        {GuestToolsStatus::connecting, true, "guestToHost", "powerplug",
         "Install Pelko Tools to manage port forwards", "clipboard", noTools},
    };
    for (const Row& row : rows) {
        // The modes differ from row to row, so the mode is enough to name the failing one.
        SCOPED_TRACE(row.mode.toStdString());
        m_toolbar.setGuestToolsStatus(row.status);
        m_toolbar.setAutoPortMapEnabled(row.autoMap);
        m_toolbar.setClipboardSyncMode(row.mode);
        EXPECT_EQ(symbol(button(ID::portForwards)), row.portsSymbol);
        EXPECT_EQ(button(ID::portForwards)->toolTip(), row.portsTip);
        EXPECT_EQ(symbol(button(ID::clipboardSync)), row.clipboardSymbol);
        for (const QString& identifier : {ID::portForwards, ID::clipboardSync})
            EXPECT_FALSE(button(identifier)->icon().isNull()) << identifier.toStdString();
        EXPECT_EQ(button(ID::clipboardSync)->toolTip(), row.clipboardTip);
    }
}

TEST_F(HelperToolbarTest, ANewQueuedFileIsNoticedEachTimeTheCountRisesFromNone) {
    // The count rises from none twice, at 0 to 3 and at 0 to 2. The step from 3 to 5 adds files to
    // a queue already noticed and is not reported.
    for (int count : {0, 3, 5, 0, 2})
        m_toolbar.setQueuedFileCount(count);
    EXPECT_EQ(m_delegate.calls.count("newQueuedFiles"), 2);

    // Also while the Files item is not on the toolbar.
    m_delegate.calls.clear();
    m_toolbar.setItemIdentifiers({ID::captureKeys, ID::terminate});
    // The count was left at 2, so it goes back to 0 first; otherwise setting 4 would be no rise
    // from none.
    for (int count : {0, 4})
        m_toolbar.setQueuedFileCount(count);
    EXPECT_EQ(m_delegate.calls, QStringList{"newQueuedFiles"});
}

TEST_F(HelperToolbarTest, EveryLiveItemOfAnIdentifierIsRefreshed) {
    QToolButton* first = button(ID::portForwards);
    // A second button for the same identifier that is not put on the toolbar; it still has to
    // follow the count.
    QToolButton* second = m_toolbar.makeItem(ID::portForwards);
    ASSERT_NE(first, second);
    m_toolbar.setPortForwardEntries(std::vector<PortForwardEntry>(2));
    EXPECT_EQ(first->text(), "2 Ports");
    EXPECT_EQ(second->text(), "2 Ports");
    // The button has no parent here, so the test deletes it, while the toolbar that tracks it
    // still lives.
    delete second;
}

// Takes the two inputs in turn: first just the switch is off, then the VM is stopped, then it runs
// again. Buttons and menu entries have to agree at each step.
TEST_F(HelperToolbarTest, ShutDownAndTerminateFollowTheRunningStateAndTheShutDownSwitch) {
    m_toolbar.setShutDownEnabled(false);
    EXPECT_FALSE(button(ID::shutDown)->isEnabled());
    EXPECT_FALSE(vmMenuItem("Shut Down")->isEnabled());
    // The switch holds back Shut Down alone; a running VM can still be terminated.
    EXPECT_TRUE(vmMenuItem("Terminate\u2026")->isEnabled());
    m_toolbar.setVMRunning(false);
    EXPECT_FALSE(button(ID::shutDown)->isEnabled());
    EXPECT_FALSE(button(ID::terminate)->isEnabled());
    EXPECT_FALSE(vmMenuItem("Shut Down")->isEnabled());
    EXPECT_FALSE(vmMenuItem("Terminate\u2026")->isEnabled());
    m_toolbar.setVMRunning(true);
    // Expected to be enabled although the test never turned the switch back on: the switch set
    // before the stop does not hold for the new run.
    EXPECT_TRUE(button(ID::shutDown)->isEnabled());
    EXPECT_TRUE(button(ID::terminate)->isEnabled());

    button(ID::shutDown)->click();
    button(ID::terminate)->click();
    EXPECT_EQ(m_delegate.calls, (QStringList{"shutDown", "terminate"}));
}

TEST_F(HelperToolbarTest, ButtonsWithoutGuestToolsDoNotActAndWithThemReport) {
    // Without tools these clicks deal with the explainer popover and reach no delegate.
    button(ID::clipboardSync)->click();
    button(ID::iconChooser)->click();
    EXPECT_TRUE(m_delegate.calls.isEmpty());
    m_toolbar.setGuestToolsStatus(GuestToolsStatus::connected);
    // The mode starts as disabled, so the first click turns on both directions and the second
    // turns sync off again.
    button(ID::clipboardSync)->click();
    button(ID::clipboardSync)->click();
    button(ID::iconChooser)->click();
    // Capturing is on at the start, so one click reports 0 and changes both the symbol and the
    // tooltip.
    button(ID::captureKeys)->click();
    EXPECT_EQ(m_delegate.calls,
              (QStringList{"clipboard:bidirectional", "clipboard:disabled", "iconChooser", "captureKeys:0"}));
    EXPECT_EQ(symbol(button(ID::captureKeys)), "cursorarrow.square");
    EXPECT_EQ(button(ID::captureKeys)->toolTip(), "Inputs handled by this computer");
}

TEST_F(HelperToolbarTest, TheVMMenuHoldsItsEntriesInOrder) {
    QStringList titles;
    for (QAction* action : openVMMenu())
        titles << (action->isSeparator() ? "-" : action->text());
    // The two separators in a row are where "Receive ... Files" stands when files are queued;
    // there are none here.
    EXPECT_EQ(titles,
              (QStringList{"Clipboard", "Port Forwards\u2026", "Shared Folders", "Change VM Icon\u2026", "-",
                           "Open URLs Automatically", "Capture All Inputs", "Intercept Shortcuts", "-", "-",
                           "Shut Down", "Terminate\u2026", "-", "Customize Toolbar\u2026"}));
    QAction* shortcuts = vmMenuItem("Intercept Shortcuts");
    ASSERT_NE(shortcuts->menu(), nullptr);
    // These titles carry the key names as Qt writes them where the native text is "Ctrl+H".
    EXPECT_NE(subItem(shortcuts, "Hide Ctrl+H"), nullptr);
    EXPECT_NE(subItem(shortcuts, "Quit Ctrl+Q"), nullptr);

    struct Row {
        int count;
        QString title;
    };
    for (const Row& row : {Row{1, "Receive 1 File"}, Row{2, "Receive 2 Files"}}) {
        // The entry is looked up by its full title, so both the number and the plural are checked.
        m_toolbar.setQueuedFileCount(row.count);
        EXPECT_NE(vmMenuItem(row.title), nullptr) << row.title.toStdString();
    }
}

TEST_F(HelperToolbarTest, TheClipboardSubmenuChecksTheModeAndReportsAChoice) {
    m_toolbar.setClipboardSyncMode("hostToGuest");
    // Reopens the menu on each use, so the marks come from the toolbar's mode and not from Qt's
    // own toggling of the clicked action.
    const auto checked = [this] {
        QStringList on;
        for (QAction* action : vmMenuItem("Clipboard")->menu()->actions())
            if (action->isChecked())
                on << action->text();
        return on;
    };
    EXPECT_EQ(checked(), QStringList{"Host \u2192 Guest"});
    // Found and triggered within one expression, since the next lookup deletes this action.
    subItem(vmMenuItem("Clipboard"), "Guest \u2192 Host")->trigger();
    EXPECT_EQ(checked(), QStringList{"Guest \u2192 Host"});
    subItem(vmMenuItem("Clipboard"), "Off")->trigger();
    // The mode set through the setter at the top is missing from the list: a setter is an answer,
    // and only a person's choice is reported.
    EXPECT_EQ(m_delegate.calls, (QStringList{"clipboard:guestToHost", "clipboard:disabled"}));
    EXPECT_EQ(m_toolbar.clipboardSyncMode(), "disabled");
}

TEST_F(HelperToolbarTest, TheSharedFoldersSubmenuListsTheFolders) {
    QStringList titles;
    for (QAction* action : vmMenuItem("Shared Folders")->menu()->actions())
        titles << action->text();
    // With no folders there is no separator either, just the editor entry.
    EXPECT_EQ(titles, QStringList{"Edit Shared Folders\u2026"});

    // One read-only and one writable folder, so that the suffix is seen both present and absent.
    m_toolbar.setSharedFolderEntries({{QUuid::createUuid(), "/Volumes/Data/Docs", true},
                                      {QUuid::createUuid(), "/home/u/Projects", false}});
    titles.clear();
    QAction* docs = nullptr;
    for (QAction* action : vmMenuItem("Shared Folders")->menu()->actions()) {
        titles << (action->isSeparator() ? "-" : action->text());
        if (action->text() == "Docs (R/O)")
            docs = action;
    }
    EXPECT_EQ(titles, (QStringList{"Docs (R/O)", "Projects", "-", "Edit Shared Folders\u2026"}));
    ASSERT_NE(docs, nullptr);
    // The row shows just the last part of the path; the tooltip is where the whole path can be
    // read.
    EXPECT_EQ(docs->toolTip(), "/Volumes/Data/Docs");
    // The Folders item's own menu: one row per folder, a separator and the editor.
    EXPECT_EQ(m_toolbar.sharedFoldersMenu()->actions().size(), 4);
    // Each row draws the folder symbol, not a text glyph standing in for it.
    const auto icons = m_toolbar.sharedFoldersMenu()->findChildren<QLabel*>("sharedFolderRow.icon");
    // The menu was rebuilt at once by the setter, as it was closed, so its rows can be inspected
    // without running the event loop.
    ASSERT_EQ(icons.size(), 2);
    for (const QLabel* icon : icons) {
        EXPECT_EQ(platform::SystemSymbol::nameOf(icon), "folder.fill");
        EXPECT_TRUE(icon->text().isEmpty());
        EXPECT_FALSE(icon->pixmap().isNull());
    }
}

// Each step looks its action up again, because every lookup rebuilds the menu. Capturing starts on
// and the other switches start off, so the first report is 0 and the others begin with 1.
TEST_F(HelperToolbarTest, TogglesOfTheVMMenuFlipTheirSwitchAndReport) {
    vmMenuItem("Capture All Inputs")->trigger();
    EXPECT_FALSE(vmMenuItem("Capture All Inputs")->isChecked());
    vmMenuItem("Capture All Inputs")->trigger();
    EXPECT_TRUE(vmMenuItem("Capture All Inputs")->isChecked());
    vmMenuItem("Open URLs Automatically")->trigger();
    EXPECT_TRUE(vmMenuItem("Open URLs Automatically")->isChecked());
    // Quit is triggered before Hide, the reverse of their order in the menu, so the recorded order
    // shows that each action reports its own switch.
    subItem(vmMenuItem("Intercept Shortcuts"), "Quit Ctrl+Q")->trigger();
    subItem(vmMenuItem("Intercept Shortcuts"), "Hide Ctrl+H")->trigger();
    EXPECT_TRUE(subItem(vmMenuItem("Intercept Shortcuts"), "Quit Ctrl+Q")->isChecked());
    vmMenuItem("Change VM Icon\u2026")->trigger();
    EXPECT_EQ(m_delegate.calls, (QStringList{"captureKeys:0", "captureKeys:1", "openURLs:1", "captureQuit:1",
                                             "captureHide:1", "iconChooser"}));
}

// Provokes a rebuild from inside a running action and follows the old action until it is deleted.
TEST_F(HelperToolbarTest, AMenuActionNeverClearsTheMenuUnderIt) {
    QAction* captureAll = vmMenuItem("Capture All Inputs");
    QMenu* menu = m_toolbar.captureCommandsMenu();
    // A state change that arrives while the action runs waits for the next turn of the loop.
    QObject::connect(captureAll, &QAction::triggered, [this] { m_toolbar.setVMRunning(false); });
    // The toolbar's own slot was connected first, so it runs before the lambda above; both run
    // inside this call.
    captureAll->trigger();
    // The rebuild is only queued at this point. Had it run at once, the action would be out of the
    // menu and the next line would touch a deleted object.
    EXPECT_TRUE(menu->actions().contains(captureAll));
    EXPECT_TRUE(captureAll->isEnabled());
    // One pass of the loop may dispatch other ready sources before the posted rebuild. The rebuild
    // deletes the old action, and its successor may take the same address, so the pointer itself
    // is watched rather than looked up in the menu.
    const QPointer<QAction> oldCaptureAll(captureAll);
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return oldCaptureAll.isNull(); }));
    EXPECT_FALSE(menu->actions().isEmpty());
    // Shows that the delayed change was not lost: the rebuilt menu knows that the VM is stopped.
    EXPECT_FALSE(vmMenuItem("Terminate\u2026")->isEnabled());
}

TEST_F(HelperToolbarTest, AnchorsFallBackToTheFirstVisibleItem) {
    EXPECT_EQ(m_toolbar.anchorView(ID::portForwards), button(ID::portForwards));
    // The Folders button is visible but is not among the items that may anchor a popover
    // themselves, so the first fallback, Capture Inputs, is used.
    EXPECT_EQ(m_toolbar.anchorView(ID::sharedFolders), button(ID::captureKeys));
    // This identifier has no button at all and ends at the same fallback.
    EXPECT_EQ(m_toolbar.anchorView(ID::guestToolsStatus), button(ID::captureKeys));
    m_toolbar.setItemIdentifiers({ID::queuedFiles, ID::sharedFolders});
    // The Files item is hidden while no files are queued, and Folders is neither an anchor of its
    // own nor a fallback, so nothing is left to point at.
    EXPECT_EQ(m_toolbar.anchorView(ID::queuedFiles), nullptr);
}

// Walks through the limits of the question queue: a repeated address is refused, and so is one
// beyond the cap. Then one question is denied alone and the rest are answered together.
TEST_F(HelperToolbarTest, WebAddressQuestionsAreCappedAndDeduplicatedAndAlwaysAnswersTheWaitingOnes) {
    EXPECT_TRUE(m_toolbar.showURLPermissionPopover("https://a.example/"));
    EXPECT_FALSE(m_toolbar.showURLPermissionPopover("https://a.example/"));
    // The first address already takes one place, so the loop starts at 1 and fills the queue
    // exactly to the cap.
    for (int n = 1; n < HelperToolbar::maxPendingURLs; ++n)
        EXPECT_TRUE(m_toolbar.showURLPermissionPopover(QString("https://%1.example/").arg(n)));
    EXPECT_FALSE(m_toolbar.showURLPermissionPopover("https://late.example/"));
    // A copy taken before any answer, so the positions stay fixed: index 0 is a.example and index
    // n is n.example, even after one of them has been denied.
    const auto contents = m_toolbar.urlPermissionContents();
    ASSERT_EQ(int(contents.size()), HelperToolbar::maxPendingURLs);

    // Deny answers that one address; the others stay queued.
    m_toolbar.contentViewControllerDidDeny(contents[1].get());
    EXPECT_EQ(m_delegate.calls, QStringList{"deny:https://1.example/"});
    EXPECT_EQ(int(m_toolbar.urlPermissionContents().size()), HelperToolbar::maxPendingURLs - 1);

    m_delegate.calls.clear();
    m_toolbar.contentViewControllerDidAlwaysAllow(contents[3].get());
    ASSERT_FALSE(m_delegate.calls.isEmpty());
    // The answered address comes first and the others follow in the order they were asked:
    // a.example, then 2.example, as 1.example has been denied. The last call is examined because
    // others may be recorded before it.
    EXPECT_TRUE(m_delegate.calls.last().startsWith(
        "always:https://3.example/,https://a.example/,https://2.example/"));
    // One address was denied, which leaves the cap minus one, and joining them takes one comma
    // less than that.
    EXPECT_EQ(m_delegate.calls.last().count(','), HelperToolbar::maxPendingURLs - 2);
    EXPECT_TRUE(m_toolbar.urlPermissionContents().empty());
    EXPECT_FALSE(m_toolbar.popoverManager()->isActive());
}

TEST_F(HelperToolbarTest, TheClipboardQuestionIsAskedOnceAndItsAnswerFollowsItsClose) {
    m_toolbar.showClipboardPermissionPopover();
    auto* first = m_toolbar.clipboardPermission();
    // A second request while the question is open keeps the same content instead of stacking
    // another.
    m_toolbar.showClipboardPermissionPopover();
    EXPECT_EQ(m_toolbar.clipboardPermission(), first);
    // The answer also takes the question down, so afterwards neither the toolbar nor the manager
    // holds it.
    m_toolbar.contentViewControllerDidAllowOnce(first);
    EXPECT_EQ(m_toolbar.clipboardPermission(), nullptr);
    EXPECT_FALSE(m_toolbar.popoverManager()->isActive());
}

TEST_F(HelperToolbarTest, TheExplainerShowsWithoutToolsAndASecondClickClosesIt) {
    button(ID::iconChooser)->click();
    ASSERT_NE(m_toolbar.guestToolsInfo(), nullptr);
    // Another item than the one that opened the explainer: a click on any of the three closes it
    // and does not open one of its own.
    button(ID::clipboardSync)->click();
    EXPECT_EQ(m_toolbar.guestToolsInfo(), nullptr);
    EXPECT_FALSE(m_toolbar.popoverManager()->isActive());
    button(ID::portForwards)->click();
    ASSERT_NE(m_toolbar.guestToolsInfo(), nullptr);
    // The explainer asks for the tools to be installed, so it goes away as soon as they connect.
    m_toolbar.setGuestToolsStatus(GuestToolsStatus::connected);
    EXPECT_EQ(m_toolbar.guestToolsInfo(), nullptr);
}

TEST_F(HelperToolbarTest, ThePortsButtonTogglesItsPopoverAndTheListKeepsManualForwards) {
    m_toolbar.setGuestToolsStatus(GuestToolsStatus::connected);
    // One manual forward from host port 9000 to guest port 80; it is the single entry the list
    // must still hold at the end.
    m_toolbar.setPortForwardEntries({{.hostPort = 9000, .guestPort = 80, .enabled = true}});
    button(ID::portForwards)->click();
    ASSERT_TRUE(m_toolbar.isPortForwardPermissionPopoverShown());
    // New automatic forwards fill the notice; the Ports list keeps the running forwards.
    m_toolbar.addPortForwardPermissionMappings({{8080, 8080, "node"}});
    // The mapping for 8080 went to the notice and not into the list, so the count stays at one.
    EXPECT_EQ(m_toolbar.portForwardEntries().size(), 1u);
    button(ID::portForwards)->click();
    EXPECT_FALSE(m_toolbar.isPortForwardPermissionPopoverShown());
    EXPECT_EQ(m_toolbar.portsPopover(), nullptr);
}

TEST_F(HelperToolbarTest, ANewAutoForwardNoticeReplacesTheShownOneAndTakesTheMappings) {
    m_toolbar.showPortForwardNotificationPopover();
    auto* first = m_toolbar.autoForwardPopover();
    m_toolbar.showPortForwardNotificationPopover();
    auto* second = m_toolbar.autoForwardPopover();
    // The old notice may be gone by now, so its pointer is compared but must not be used.
    EXPECT_NE(first, second);
    // The second mapping leaves out the optional third field and still has to be counted.
    m_toolbar.setPortForwardPermissionMappings({{8080, 8080, "node"}, {3000, 3001, std::nullopt}});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->mappings().size(), 2u);
}

TEST_F(HelperToolbarTest, WithNothingKeptTheDefaultArrangementIsShownAndKept) {
    HelperToolbar fresh;
    // The call restores a kept arrangement or, with none kept, takes the default and saves it;
    // both effects are checked below. This toolbar needs no window for that.
    fresh.enableConfigurationAutosaving();
    EXPECT_EQ(fresh.itemIdentifiers(), HelperToolbar::defaultItemIdentifiers());
    for (const QString& identifier : {ID::iconChooser, ID::queuedFiles, ID::terminate})
        EXPECT_EQ(fresh.items(identifier).size(), 1u) << identifier.toStdString();
    EXPECT_EQ(platform::UserDefaults::standard().stringListValue(HelperToolbar::identifier),
              HelperToolbar::defaultItemIdentifiers());
}

// One toolbar saves and a second one reads. They share nothing but the settings key.
TEST_F(HelperToolbarTest, TheArrangementIsKeptUnderItsIdentifier) {
    m_toolbar.enableConfigurationAutosaving();
    m_toolbar.setItemIdentifiers({ID::terminate, ID::space, ID::captureKeys});
    HelperToolbar another;
    another.enableConfigurationAutosaving();
    EXPECT_EQ(another.itemIdentifiers(), (QStringList{ID::terminate, ID::space, ID::captureKeys}));
    // An item left out of the kept arrangement must not be built from the defaults either.
    EXPECT_EQ(another.items(ID::iconChooser).size(), 0u);
}

// Tells a save from a mere restore by the inode of the settings file, which changes when the file
// is replaced.
TEST_F(HelperToolbarTest, RestoringTheKeptArrangementLeavesTheSettingsFileAsItWas) {
    m_toolbar.enableConfigurationAutosaving();
    // Makes sure a settings file exists with an arrangement other than the default before its
    // inode is read.
    m_toolbar.setItemIdentifiers({ID::terminate, ID::space, ID::captureKeys});
    const QString file = platform::UserDefaults::standard().fileName();
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &before), 0);
    HelperToolbar another;
    another.enableConfigurationAutosaving();
    // Every save replaces the file with a new one.
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &after), 0);
    // The same inode means that restoring wrote nothing.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The counterpart: a real change must give a new inode, otherwise the check above would prove
    // nothing.
    another.setItemIdentifiers({ID::captureKeys});
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
}

// Uses the dialog on its own, without a toolbar, and finds its parts by object name; renaming them
// in the dialog breaks this test.
TEST_F(HelperToolbarTest, TheCustomizeDialogEditsTheOrderedList) {
    ToolbarCustomizeDialog dialog({ID::captureKeys, ID::terminate}, HelperToolbar::defaultItemIdentifiers(),
                                  HelperToolbar::allowedItemIdentifiers());
    QStringList chosen;
    QObject::connect(&dialog, &ToolbarCustomizeDialog::identifiersChosen,
                     [&](const QStringList& identifiers) { chosen = identifiers; });
    auto* inUse = dialog.findChild<QListWidget*>("toolbarItemsInUse");
    auto* available = dialog.findChild<QListWidget*>("toolbarItemsAvailable");
    ASSERT_TRUE(inUse && available);
    // Row 0 is Capture Inputs. Removing it leaves just Terminate in use.
    inUse->setCurrentRow(0);
    dialog.findChild<QPushButton*>("removeToolbarItem")->click();
    // The last available row is the item just removed, so adding it puts Capture Inputs behind
    // Terminate.
    available->setCurrentRow(available->count() - 1);
    dialog.findChild<QPushButton*>("addToolbarItem")->click();
    dialog.findChild<QPushButton*>("customizeToolbarDone")->click();
    // The removed item went back to the end of the available ones, and came back at the end.
    EXPECT_EQ(chosen, (QStringList{ID::terminate, ID::captureKeys}));
}

TEST_F(HelperToolbarTest, SheetsOpenOnTheWindowWithTheToolbarsListsAndFollowThem) {
    // Sheets need a target window; without this call both openings below would leave no panel.
    m_toolbar.setWindow(&m_window);
    const std::vector<SharedFolderEntry> folders{{QUuid::createUuid(), "/srv/a", false}};
    m_toolbar.setSharedFolderEntries(folders);
    m_toolbar.showSharedFolderEditor();
    ASSERT_NE(m_toolbar.sharedFolderPanel(), nullptr);
    // The entries are compared whole, ids included, which is why the list is kept in a variable:
    // creating it twice would give different ids.
    EXPECT_EQ(m_toolbar.sharedFolderPanel()->entries(), folders);
    const std::vector<SharedFolderEntry> more{{QUuid::createUuid(), "/srv/a", false},
                                              {QUuid::createUuid(), "/srv/b", true}};
    // The sheet is still open, so the new list has to reach it through pushSharedFolderEntries and
    // not by opening it again.
    m_toolbar.setSharedFolderEntries(more);
    EXPECT_EQ(m_toolbar.sharedFolderPanel()->entries(), more);
    // Closed before the next sheet opens on the same window.
    m_toolbar.sharedFolderPanel()->close();

    m_toolbar.editPortForwards();
    ASSERT_NE(m_toolbar.portForwardPanel(), nullptr);
    // A sheet window shows that the panel was really put up, not merely created.
    EXPECT_NE(m_toolbar.portForwardPanel()->sheetWindow(), nullptr);
    m_toolbar.portForwardPanel()->close();
}

// A toolbar with a delegate but no window. The port request is handed on, while the request for
// shared folders ends without a report, so the list holds one call.
TEST(HelperToolbarWithoutWindowTest, ThePortForwardsSheetWithoutAWindowIsOnlyReported) {
    RecordingDelegate delegate;
    HelperToolbar toolbar;
    toolbar.setDelegate(&delegate);
    toolbar.editPortForwards();
    toolbar.showSharedFolderEditor();
    EXPECT_EQ(delegate.calls, QStringList{"portForwardEditor"});
    EXPECT_EQ(toolbar.portForwardPanel(), nullptr);
    EXPECT_EQ(toolbar.sharedFolderPanel(), nullptr);
}

// One case of the toggle suite: the item to click and the tools' status, which together decide the
// popover that opens, and a getter to find it.
struct ToggleRow {
    const char* name;
    QString identifier;
    GuestToolsStatus status;
    // The content the item's click opens.
    std::function<const PopoverContent*(const HelperToolbar&)> content;
    // Files the guest queued: the Files item shows only with some.
    QStringList queuedFiles = {};
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the row.
void PrintTo(const ToggleRow& row, std::ostream* out) {
    *out << row.name;
}

// The toolbar in front of the helper's routing of presses and keys, pressed with the pointer.
class ToolbarRoutingTest : public HelperToolbarTest {
protected:
    void SetUp() override {
        // The base has to run first: the handlers below come from the popover manager it creates.
        HelperToolbarTest::SetUp();
        m_filter.setPopoverKeyHandler(m_toolbar.popoverManager()->keyRouting());
        m_filter.setPopoverMouseHandler(m_toolbar.popoverManager()->mouseRouting());
    }

    // A click with the pointer, through the window as the window system delivers it: the press
    // reaches every popover's watch on presses before the release fires the button.
    void clickWithMouse(QWidget* widget) {
        // The window handle takes positions relative to the window, so the button's centre is
        // mapped from the button's own coordinates. The widget must be inside m_window.
        const QPoint at = widget->mapTo(&m_window, widget->rect().center());
        QTest::mousePress(m_window.windowHandle(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(m_window.windowHandle(), Qt::LeftButton, {}, at);
        // An open popover watches presses from the next turn of the loop on.
        QCoreApplication::processEvents();
    }

    // Presses and keys reach the popovers first, as in the helper.
    HelperEventFilter m_filter{[] {}, [] {}};
    // Refers to the filter, so it is declared after it and destroyed before it.
    testing::ApplicationRouting m_routing{m_filter};
};

class ToolbarToggleTest : public ToolbarRoutingTest, public ::testing::WithParamInterface<ToggleRow> {};

// Opens and closes each popover with real presses. The same press reaches the open popover's watch
// and the button under it, so if the popover took it for a press outside, it would close and the
// release would open it again.
TEST_P(ToolbarToggleTest, ASecondClickOnTheItemClosesItsPopover) {
    const auto& row = GetParam();
    QTemporaryDir bundle;
    ASSERT_TRUE(bundle.isValid());
    // The serial queue and the temporary bundle give the chooser a writer of its own, so no real
    // VM is touched.
    const auto writer = std::make_shared<BundleConfigWriter>(
        kit::VMFileLayout(bundle.path().toStdString()), platform::DispatchQueue::makeSerial("toggle-test"));
    // The Icon button merely reports a request; this hook plays the controller and opens the
    // chooser. The other rows never reach it.
    m_delegate.onIconChooser = [writer](HelperToolbar& toolbar) { toolbar.showIconChooserPopover(writer); };
    m_toolbar.setGuestToolsStatus(row.status);
    // The count makes the Files item visible so that it can be clicked, while the names fill its
    // list; both come from the same row.
    m_toolbar.setQueuedFileCount(int(row.queuedFiles.size()));
    m_toolbar.setQueuedFileNames(row.queuedFiles);
    // Pointer events are sent through the window, so it has to be on the screen before the first
    // click.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));

    // The second round shows that closing left nothing behind that would swallow the next opening
    // click.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        clickWithMouse(button(row.identifier));
        // The row's getter asks the toolbar, while the next check asks the manager; both must name
        // the same content.
        const PopoverContent* opened = row.content(m_toolbar);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(m_toolbar.popoverManager()->presentedContent(), opened);
        ASSERT_NE(m_toolbar.popoverManager()->presentedPopover(), nullptr);

        clickWithMouse(button(row.identifier));
        // The toolbar must drop its own pointer too, not just have the popover closed by the
        // manager.
        EXPECT_EQ(row.content(m_toolbar), nullptr);
        EXPECT_FALSE(m_toolbar.popoverManager()->isActive());
    }
}

// Icon and Ports appear twice: with connected tools they open their own popover, without tools the
// explainer. The names become parts of the test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolbarToggleTest,
    ::testing::Values(ToggleRow{"Ports", ID::portForwards, GuestToolsStatus::connected,
                                [](const HelperToolbar& toolbar) -> const PopoverContent* {
                                    return toolbar.portsPopover();
                                }},
                      ToggleRow{"Icon", ID::iconChooser, GuestToolsStatus::connected,
                                [](const HelperToolbar& toolbar) -> const PopoverContent* {
                                    return toolbar.iconChooser();
                                }},
                      ToggleRow{"IconExplainer", ID::iconChooser, GuestToolsStatus::notFound,
                                [](const HelperToolbar& toolbar) -> const PopoverContent* {
                                    return toolbar.guestToolsInfo();
                                }},
                      ToggleRow{"PortsExplainer", ID::portForwards, GuestToolsStatus::notFound,
                                [](const HelperToolbar& toolbar) -> const PopoverContent* {
                                    return toolbar.guestToolsInfo();
                                }},
                      ToggleRow{"Files",
                                ID::queuedFiles,
                                GuestToolsStatus::connected,
                                [](const HelperToolbar& toolbar) -> const PopoverContent* {
                                    return toolbar.queuedFilesPopover();
                                },
                                {QStringLiteral("report.pdf"), QStringLiteral("notes.txt")}}),
    [](const auto& info) { return std::string(info.param.name); });

// One notice, the way to bring it up, and the string the recording delegate notes when it closes.
struct EscapeRow {
    const char* name;
    std::function<void(HelperToolbar&)> show;
    // What the delegate hears when the notice closes.
    const char* closed;
};

void PrintTo(const EscapeRow& row, std::ostream* out) {
    *out << row.name;
}

// The key presses that reach the window, past the popovers' routing.
class WindowKeys : public QObject {
public:
    // Installed on the window itself, so it sees just the keys that the routing at application
    // level let through.
    explicit WindowKeys(QWidget& window) { window.installEventFilter(this); }
    QList<int> keys;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            keys << static_cast<QKeyEvent*>(event)->key();
        // Returning false lets every event go on; this object watches and stops nothing.
        return false;
    }
};

class EscapeClosesANoticeTest : public ToolbarRoutingTest, public ::testing::WithParamInterface<EscapeRow> {};

// Escape has to close the notice, tell the delegate and end there. A key that went on could act a
// second time in the window.
TEST_P(EscapeClosesANoticeTest, EscapeClosesTheNoticeAndGoesNoFurther) {
    const auto& row = GetParam();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    PopoverManager& manager = *m_toolbar.popoverManager();
    row.show(m_toolbar);
    ASSERT_NE(manager.presentedPopover(), nullptr);
    // Checked first, as a notice that never came up would make the later checks meaningless.
    ASSERT_TRUE(manager.presentedPopover()->isShown());
    // Created after the notice is shown, so it holds no keys from before the press.
    const WindowKeys reached(m_window);

    QTest::keyClick(m_window.windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(manager.isActive());
    // Looks for the expected call among all the recorded ones, since showing the notice may have
    // added others.
    EXPECT_TRUE(m_delegate.calls.contains(QLatin1String(row.closed))) << m_delegate.calls.join(' ').toStdString();
    EXPECT_TRUE(reached.keys.isEmpty()) << "Escape went on to the window";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EscapeClosesANoticeTest,
    ::testing::Values(
        EscapeRow{"AutoPortForward",
                  [](HelperToolbar& toolbar) {
                      toolbar.showPortForwardNotificationPopover();
                      // Set after showing, because the mappings are handed to the notice that is
                      // open.
                      toolbar.setPortForwardPermissionMappings({{8080, 8080, "node"}});
                  },
                  "closePortForwards"},
        EscapeRow{"Clipboard", [](HelperToolbar& toolbar) { toolbar.showClipboardPermissionPopover(); },
                  "closeClipboard"},
        EscapeRow{"WebAddress",
                  [](HelperToolbar& toolbar) { toolbar.showURLPermissionPopover("https://a.example/"); },
                  "closeURLs"},
        EscapeRow{"FilesFromGuest",
                  [](HelperToolbar& toolbar) {
                      toolbar.setQueuedFileNames({QStringLiteral("report.pdf")});
                      toolbar.showQueuedFilesPopover();
                  },
                  "closeFiles"}),
    [](const auto& info) { return std::string(info.param.name); });

// The question that stands in front of the "Files from Guest" list when the guest queues files.
struct FilesBehindRow {
    const char* name;
    // Puts up the question, or several of them; the first one asked is the one on the screen.
    std::function<void(HelperToolbar&)> ask;
    // Whether a question still waits once the list came up.
    bool anotherQuestionWaits;
};

void PrintTo(const FilesBehindRow& row, std::ostream* out) {
    *out << row.name;
}

class FilesBehindAQuestionTest : public ToolbarRoutingTest,
                                 public ::testing::WithParamInterface<FilesBehindRow> {};

// The list is asked for while a question is on the screen, so it has to wait. A press on the Files
// item must close that question and bring up the list already waiting, not a new one.
TEST_P(FilesBehindAQuestionTest, APressOnTheFilesItemClosesTheQuestionAndShowsTheWaitingList) {
    const auto& row = GetParam();
    m_toolbar.setGuestToolsStatus(GuestToolsStatus::connected);
    const QStringList names{QStringLiteral("report.pdf"), QStringLiteral("notes.txt")};
    m_toolbar.setQueuedFileCount(int(names.size()));
    m_toolbar.setQueuedFileNames(names);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    PopoverManager& manager = *m_toolbar.popoverManager();

    row.ask(m_toolbar);
    const PopoverContent* question = manager.presentedContent();
    ASSERT_NE(question, nullptr);
    // Creates the list but does not present it, as the checks below confirm: the question stays in
    // front.
    m_toolbar.showQueuedFilesPopover();
    QueuedFilesContentViewController* files = m_toolbar.queuedFilesPopover();
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(manager.presentedContent(), question);

    clickWithMouse(button(ID::queuedFiles));
    // The question's pointer is used only to ask whether the manager still holds it; the object
    // itself may be gone.
    EXPECT_FALSE(manager.contains(question));
    // The same object as before the click, so the waiting list was brought forward and not built
    // again.
    EXPECT_EQ(m_toolbar.queuedFilesPopover(), files);
    EXPECT_EQ(manager.presentedContent(), files);
    ASSERT_NE(manager.presentedPopover(), nullptr);
    EXPECT_TRUE(manager.presentedPopover()->isShown());
    // Checks the widget inside the popover as well, since the manager could name the list as
    // presented while the popover still holds the question's view.
    EXPECT_EQ(manager.presentedPopover()->content(), files->contentView());
    EXPECT_TRUE(files->contentView()->isVisible());

    // The item still closes the list it shows; a question still waiting comes up then.
    clickWithMouse(button(ID::queuedFiles));
    EXPECT_EQ(m_toolbar.queuedFilesPopover(), nullptr);
    // In the first two rows the queue is now empty. In the third the web address question, passed
    // over by the list, is still there.
    EXPECT_EQ(manager.isActive(), row.anotherQuestionWaits);
    if (row.anotherQuestionWaits) {
        ASSERT_NE(manager.presentedContent(), nullptr);
        // The question that comes up is recognised by the item it prefers to point at, the VM
        // menu.
        EXPECT_EQ(manager.presentedContent()->preferredToolbarAnchor(), ID::captureCommands);
    }
}

// The third row asks two questions in order: the clipboard question is shown and the web address
// waits behind it. The press on the item closes just the clipboard question, and the web address
// appears after the list is closed.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilesBehindAQuestionTest,
    ::testing::Values(
        FilesBehindRow{"Clipboard", [](HelperToolbar& toolbar) { toolbar.showClipboardPermissionPopover(); },
                       false},
        FilesBehindRow{"WebAddress",
                       [](HelperToolbar& toolbar) { toolbar.showURLPermissionPopover("https://a.example/"); },
                       false},
        FilesBehindRow{"ClipboardWithAWebAddressWaiting",
                       [](HelperToolbar& toolbar) {
                           toolbar.showClipboardPermissionPopover();
                           toolbar.showURLPermissionPopover("https://a.example/");
                       },
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
