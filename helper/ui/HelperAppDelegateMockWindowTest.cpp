// The mock window mode run in this process: the sample window its switches ask for, and that it
// writes nothing, whatever a person does in it: no bundle file, setting, socket, lock or bus message.
#include "helper/ui/GuestToolsInfoContentViewController.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/MessageBoxAnswererTestSupport.h"
#include "helper/ui/PopoverManager.h"
#include "helper/ui/PortForwardNotificationContentViewController.h"
#include "helper/ui/PortForwardPermissionContentViewController.h"
#include "helper/ui/RunningHelperTestSupport.h"
#include "helper/ui/SharedFolderPanel.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/VisibleTextsTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QMenuBar>
#include <QTest>
#include <QToolButton>

#include <map>
#include <tuple>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using ID = HelperToolbar::ItemID;
using pelko::testing::runMainLoopUntil;

// Every notification this process posts on the session bus while it lives, whatever its name.
class BusRecorder : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    // The empty service name matches any sender, so signals from the whole session bus arrive and
    // posted() has to pick out those of this process.
    BusRecorder() {
        QDBusConnection::sessionBus().connect(QString(), "/org/pelkovm/DistributedNotifications",
                                              "org.pelkovm.DistributedNotification", "Posted", this,
                                              SLOT(posted(QString, QVariantMap)));
    }
    // Once the bus has answered a call, every signal it routed here before has arrived.
    QStringList names() {
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
        // The blocking ping only guarantees that earlier signals have been received. Their slots
        // run from the event loop, so without this pass m_names could still lack them.
        QCoreApplication::processEvents();
        return m_names;
    }

public slots:
    // A signal carries its sender's unique bus name, which is why the comparison uses
    // baseService(). message() comes from QDBusContext and is valid only while a slot is being
    // called from the bus.
    void posted(const QString& name, const QVariantMap&) {
        // Other tests' processes share the bus.
        if (message().service() == QDBusConnection::sessionBus().baseService())
            m_names << name;
    }

private:
    // In order of arrival with duplicates kept. names() does not clear it, so a comparison covers
    // everything since the recorder was made.
    QStringList m_names;
};

// Every file below a folder: its size and last change.
using Tree = std::map<std::string, std::tuple<std::uintmax_t, fs::file_time_type>>;

// Keys are paths relative to the folder, so two trees taken of it at different times compare with
// ==. A rewrite that leaves the size alone still shows through the time. Sockets are entered with
// size 0, because file_size() has no meaning for them.
Tree treeOf(const fs::path& folder) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() || entry.is_socket())
            tree[fs::relative(entry.path(), folder).string()] = {
                entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
    return tree;
}

// The delegate and the sandbox are members of the base fixture. A test calls launchMock() first,
// as button() goes through the delegate made there.
class HelperAppDelegateMockWindowTest : public helper::testing::RunningHelperTest {
protected:
    // Passes the arguments as a command line would give them: the program's name, the mock switch,
    // then the test's own switches. The fixture owns the delegate, so the returned reference ends
    // with m_delegate.reset() or another launch.
    HelperAppDelegate& launchMock(QStringList switches) {
        m_delegate = std::make_unique<HelperAppDelegate>();
        m_delegate->applicationDidFinishLaunching(QStringList{"PelkoVMHelper", "--ui-testing"} + switches);
        return *m_delegate;
    }
    QToolButton* button(const QString& identifier) const {
        return m_delegate->helperToolbar()->item(identifier);
    }
};

TEST_F(HelperAppDelegateMockWindowTest, ShowsTheSampleWindow) {
    auto& delegate = launchMock({});
    EXPECT_TRUE(delegate.isUITesting());
    // No VM exists behind the sample, so the delegate reports stopped and there is no VM view,
    // while the toolbar below is filled as if a VM ran with the guest's tools connected.
    EXPECT_EQ(delegate.state(), HelperAppDelegate::State::stopped);
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_TRUE(delegate.window()->isVisible());
    EXPECT_EQ(delegate.window()->windowTitle(), "macOS Sequoia");
    EXPECT_EQ(delegate.window()->size(), QSize(1280, 800));
    EXPECT_EQ(delegate.window()->vmView(), nullptr);
    auto& toolbar = *delegate.helperToolbar();
    EXPECT_EQ(toolbar.guestToolsStatus(), kit::GuestToolsStatus::connected);
    EXPECT_EQ(toolbar.itemIdentifiers(), HelperToolbar::defaultItemIdentifiers());
    EXPECT_EQ(button(ID::queuedFiles)->text(), "3 Files");
    EXPECT_EQ(toolbar.queuedFileNames(), (QStringList{"file-1.txt", "file-2.txt", "file-3.txt"}));
    EXPECT_EQ(button(ID::portForwards)->text(), "2 Ports");
    EXPECT_EQ(button(ID::sharedFolders)->text(), "1 Folder");
    EXPECT_EQ(toolbar.clipboardSyncMode(), "bidirectional");
    EXPECT_TRUE(toolbar.autoPortMapEnabled());
    EXPECT_TRUE(toolbar.vmRunning());
    EXPECT_FALSE(toolbar.popoverManager()->isActive());
}

// Both panels are asked for in the same launch, and the clipboard prompt is the one that opens.
TEST_F(HelperAppDelegateMockWindowTest, StrippedAndWithOneFileAndThePanelTheTableChooses) {
    auto& delegate = launchMock({"--strip-panel-items", "--queued-file-count", "1", "--show-file-transfer",
                                 "--show-clipboard-prompt"});
    auto& toolbar = *delegate.helperToolbar();
    // Derived from the default list by removal, so the comparison checks the order of the
    // remaining items as well as which ones went.
    QStringList expected = HelperToolbar::defaultItemIdentifiers();
    expected.removeAll(ID::portForwards);
    expected.removeAll(ID::iconChooser);
    expected.removeAll(ID::queuedFiles);
    EXPECT_EQ(toolbar.itemIdentifiers(), expected);
    // Taking the item off the bar does not drop its files: the toolbar still knows the one file
    // that the count of 1 asked for.
    EXPECT_EQ(toolbar.queuedFileNames(), QStringList{"file-1.txt"});
    // The panel opens a moment after launch. Waiting for the prompt first gives the next check its
    // meaning, since before that no panel would be open at all.
    ASSERT_TRUE(runMainLoopUntil([&] { return toolbar.clipboardPermission() != nullptr; }));
    EXPECT_EQ(toolbar.queuedFilesPopover(), nullptr);
}

TEST_F(HelperAppDelegateMockWindowTest, WritesNothingWhateverIsDone) {
    // Made before the launch, so messages posted while the mock starts are recorded too.
    BusRecorder bus;
    auto& defaults = platform::UserDefaults::standard();
    // Settings still pending from earlier have to be written before the tree is taken, or they
    // would look like the mock's own changes. The second call further down brings out what the
    // mock may have left pending.
    defaults.synchronize();
    const Tree before = treeOf(m_sandbox.root());

    // A bundle named beside the switch is not the mock's to touch.
    auto& delegate =
        launchMock({"--vm-bundle", QString::fromStdString(m_bundle.string()), "--show-shared-folders"});
    auto& toolbar = *delegate.helperToolbar();
    // The sheet has to be up before the changes below, so that they happen with the panel open.
    // ASSERT ends the test here if it does not appear.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return toolbar.sharedFolderPanel() && toolbar.sharedFolderPanel()->sheetWindow(); }));

    // Every switch, choice and change of the window that a VM would keep.
    for (const char* mode : {"hostToGuest", "disabled"})
        toolbar.selectClipboardSyncMode(mode);
    toolbar.toggleCaptureSystemKeys();
    toolbar.toggleCaptureQuit();
    toolbar.toggleCaptureHide();
    toolbar.toggleOpenURLsAutomatically();
    // The adapter's callbacks are called directly with the values a person would have chosen, so
    // no popover has to be opened and filled in for each.
    delegate.toolbarAdapter().toolbarDidToggleAutoPortMap(toolbar, false);
    // The mock has nothing that could forward a port, so the request comes back with a text to
    // show and not with a success.
    EXPECT_EQ(delegate.toolbarAdapter().toolbarDidAddPortForward(toolbar, 8081, 80),
              "Port forwarding not available");
    delegate.toolbarAdapter().toolbarDidAddSharedFolder(
        toolbar, QString::fromStdString(m_sandbox.root().string()), true);
    // The two forms of an icon choice: a named mode without an image, then an image without a
    // mode.
    delegate.toolbarAdapter().toolbarDidSelectIconMode(toolbar, QStringLiteral("glass"), std::nullopt);
    delegate.toolbarAdapter().toolbarDidSelectIconMode(toolbar, std::nullopt,
                                                       QImage(8, 8, QImage::Format_ARGB32));
    // A changed set of items is what the toolbar would keep under its identifier, and the defaults
    // are checked for that key at the end.
    toolbar.setItemIdentifiers({ID::terminate, ID::captureKeys});
    delegate.window()->resize(900, 700);
    delegate.window()->move(30, 40);
    delegate.window()->showFullScreen();
    delegate.window()->showNormal();
    // With no VM to stop first, quitting needs no waiting, so the answer is immediate.
    EXPECT_EQ(delegate.applicationShouldTerminate(), TerminateReply::terminateNow);
    delegate.applicationWillTerminate();
    // Work queued by the calls above runs while the delegate still exists.
    QCoreApplication::processEvents();
    // Destroying the delegate before the comparison includes whatever its destructors do. From
    // here on the references delegate and toolbar are dangling, and the remaining lines use only
    // the sandbox, the defaults and the recorder.
    m_delegate.reset();

    defaults.synchronize();
    EXPECT_EQ(treeOf(m_sandbox.root()), before);
    EXPECT_EQ(defaults.stringListValue(HelperToolbar::identifier), std::nullopt);
    EXPECT_EQ(bus.names(), QStringList{});
    // The recorder hears what is posted.
    platform::DistributedNotificationCenter::defaultCenter().post("com.pelkovm.test.mock");
    // Without this step an empty list would also result from a subscription that failed. The list
    // must hold exactly this one name, so it also shows that no late message from the mock came in
    // between.
    EXPECT_TRUE(runMainLoopUntil([&] { return bus.names() == QStringList{"com.pelkovm.test.mock"}; }));
}

// What a person reads in one place of the helper, opened as a person opens it.
struct ShownPlace {
    // Becomes the last part of the test's name, so it has to be unique among the rows and made of
    // characters GoogleTest accepts there, such as letters and digits.
    const char* name;
    QStringList switches;
    // Called once the window is exposed. It opens the place itself where no switch does so, and
    // returns the texts to check, or the result of missing() when the place did not open.
    std::function<QStringList(HelperAppDelegate&)> texts;
};

// GoogleTest finds this by argument-dependent lookup and prints the row by its name, where it
// would otherwise print the bytes of the struct.
void PrintTo(const ShownPlace& place, std::ostream* out) {
    *out << place.name;
}

// A place that did not open fails its row.
QStringList missing(const std::string& what) {
    // ADD_FAILURE records the failure and carries on, which a function returning a value needs, as
    // FAIL() and ASSERT_* compile only in void functions. The row is failed whatever the check
    // makes of the empty list.
    ADD_FAILURE() << what;
    return {};
}

// A press and release of the left button on a widget of the helper's window.
void pressWithMouse(QWidget* widget) {
    // The widget must not be null. The position is in the widget's own coordinates, as QTest
    // expects.
    const QPoint centre = widget->rect().center();
    QTest::mousePress(widget, Qt::LeftButton, {}, centre);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, centre);
    // Lets work queued by the release run, so that callers can look at the result straight away.
    QCoreApplication::processEvents();
}

// The texts of the popover a toolbar item opens when pressed.
QStringList popoverTexts(HelperAppDelegate& delegate, const QString& identifier,
                         const std::function<PopoverContent*(HelperToolbar&)>& content) {
    HelperToolbar& toolbar = *delegate.helperToolbar();
    pressWithMouse(toolbar.item(identifier));
    // Asked for after the press, because the press is what opens the popover.
    PopoverContent* shown = content(toolbar);
    if (!shown)
        return missing("no popover for " + identifier.toStdString());
    return platform::testing::visibleTexts(*shown->contentView());
}

// The texts of what the switches of the sample window show a moment after it opens.
QStringList textsOnceShown(HelperAppDelegate& delegate,
                           const std::function<QWidget*(HelperToolbar&)>& shown) {
    HelperToolbar& toolbar = *delegate.helperToolbar();
    // The panels open with a delay, so the getter is polled until it returns a widget. It is
    // called once more for the texts, so it must be free of side effects.
    if (!runMainLoopUntil([&] { return shown(toolbar) != nullptr; }))
        return missing("nothing was shown");
    return platform::testing::visibleTexts(*shown(toolbar));
}

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would add a second Test base.
class ShownWordsTest : public HelperAppDelegateMockWindowTest,
                       public ::testing::WithParamInterface<ShownPlace> {};

TEST_P(ShownWordsTest, EveryTextUsesTheWordsOfThisDesktop) {
    // The row's own answerer reads the alerts it opens.
    m_unexpectedAlert.reset();
    auto& delegate = launchMock(GetParam().switches);
    // The rows press widgets and read what is visible, so the window has to be on the screen
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate.window()));
    EXPECT_TRUE(platform::testing::usesThisDesktopsWords(GetParam().texts(delegate)));
}

INSTANTIATE_TEST_SUITE_P(
    Places, ShownWordsTest,
    ::testing::Values(
        // The window with its title, menu bar, toolbar, the items' tooltips and every menu.
        ShownPlace{
            "Window",
            {},
            [](HelperAppDelegate& delegate) { return platform::testing::visibleTexts(*delegate.window()); }},
        // The same with the inputs left to this computer, whose tooltip says who handles them.
        ShownPlace{"InputsNotCaptured",
                   {},
                   [](HelperAppDelegate& delegate) {
                       QWidget* capture = delegate.helperToolbar()->item(ID::captureKeys);
                       const QString captured = capture->toolTip();
                       pressWithMouse(capture);
                       // Without this check a press that changed nothing would leave the row
                       // reading the same texts as "Window" and passing without its own tooltip.
                       if (capture->toolTip() == captured)
                           return missing("the press left the inputs captured");
                       return platform::testing::visibleTexts(*delegate.window());
                   }},
        ShownPlace{"AboutPanel",
                   {},
                   [](HelperAppDelegate& delegate) {
                       QAction* about = nullptr;
                       for (QAction* item : delegate.menuBar()->findChildren<QAction*>())
                           if (item->text() == "About PelkoVM Helper")
                               about = item;
                       if (!about)
                           return missing("no About item");
                       // Has to exist before the trigger, so that it is there when the panel
                       // opens. What it saw is read after trigger() returns.
                       testing::MessageBoxAnswerer answerer("OK");
                       about->trigger();
                       if (!answerer.shown())
                           return missing("no About panel");
                       return QStringList{answerer.shown()->text, answerer.shown()->informativeText} +
                              answerer.shown()->buttons;
                   }},
        ShownPlace{"CustomizeToolbar",
                   {},
                   [](HelperAppDelegate& delegate) {
                       delegate.helperToolbar()->customizeToolbar();
                       return platform::testing::visibleTexts(*delegate.window());
                   }},
        ShownPlace{"FilesFromGuest",
                   {"--show-file-transfer"},
                   [](HelperAppDelegate& delegate) {
                       // The explicit return type turns the popover's pointer into the QWidget*
                       // that textsOnceShown() expects, and a null pointer keeps it waiting.
                       return textsOnceShown(delegate, [](HelperToolbar& toolbar) -> QWidget* {
                           return toolbar.queuedFilesPopover();
                       });
                   }},
        ShownPlace{"ClipboardPrompt",
                   {"--show-clipboard-prompt"},
                   [](HelperAppDelegate& delegate) {
                       return textsOnceShown(delegate, [](HelperToolbar& toolbar) -> QWidget* {
                           return toolbar.clipboardPermission();
                       });
                   }},
        ShownPlace{"NewForwards",
                   {"--show-port-forward"},
                   [](HelperAppDelegate& delegate) {
                       return textsOnceShown(delegate, [](HelperToolbar& toolbar) -> QWidget* {
                           return toolbar.autoForwardPopover();
                       });
                   }},
        ShownPlace{"SharedFolders",
                   {"--show-shared-folders"},
                   [](HelperAppDelegate& delegate) {
                       return textsOnceShown(delegate, [](HelperToolbar& toolbar) -> QWidget* {
                           // The panel can exist before its sheet does. Null is returned until
                           // both are there, so the polling goes on and no null panel is
                           // dereferenced.
                           return toolbar.sharedFolderPanel() ? toolbar.sharedFolderPanel()->sheetWindow()
                                                              : nullptr;
                       });
                   }},
        ShownPlace{"Ports",
                   {},
                   [](HelperAppDelegate& delegate) {
                       return popoverTexts(
                           delegate, ID::portForwards,
                           [](HelperToolbar& toolbar) -> PopoverContent* { return toolbar.portsPopover(); });
                   }},
        // Without the guest's tools each of the three items explains what they would bring.
        ShownPlace{
            "Explainers",
            {},
            [](HelperAppDelegate& delegate) {
                // The sample starts with the tools connected, and then a press on the ports item
                // opens the list of ports, as the row above relies on.
                delegate.helperToolbar()->setGuestToolsStatus(kit::GuestToolsStatus::notFound);
                QStringList texts;
                for (const QString& identifier : {ID::iconChooser, ID::portForwards, ID::clipboardSync}) {
                    texts += popoverTexts(
                        delegate, identifier,
                        [](HelperToolbar& toolbar) -> PopoverContent* { return toolbar.guestToolsInfo(); });
                    // A second press closes it.
                    pressWithMouse(delegate.helperToolbar()->item(identifier));
                }
                return texts;
            }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper

#include "HelperAppDelegateMockWindowTest.moc"
