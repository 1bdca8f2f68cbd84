// The helper's controller run in this process (it needs the QApplication that only these tests
// have) on an installed VM: the window it shows, the overlay it drives, the window state it keeps.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/BundleConfigWriter.h"
#include "helper/runtime/HelperProcessTestSupport.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/runtime/WindowStateSaver.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/MessageBoxAnswererTestSupport.h"
#include "helper/ui/StatusOverlay.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QToolBar>

#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <mutex>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelko::testing::runMainLoopUntil;
using pelko::testing::ScopedEnvironment;
using State = HelperAppDelegate::State;

// Runs a HelperAppDelegate inside the test process on a bundle in a sandbox and checks its window,
// its overlay, its bars and the record it saves. A test first edits the stored config or the
// defaults if it needs to, then launches, and turns the main loop until the delegate's state or
// the window has got there. State changes that a call makes at once are checked straight after the
// call, the rest by polling. The bundle on disk is what successive launches in one test share. A
// delegate has to end as stopped or failed before it is destroyed, which TearDown sees to for
// those still held.
class HelperAppDelegateWindowTest : public ::testing::Test {
protected:
    void SetUp() override { m_bundle = m_sandbox.makeInstalledVM("Work"); }

    // Brings each delegate still held to an end. One that is still starting is waited for first,
    // so that terminateVM comes when the start has settled; one that is already suspending or
    // stopping is left to finish by itself.
    void TearDown() override {
        for (auto& delegate : m_delegates) {
            if (delegate->state() == State::running || delegate->state() == State::starting) {
                // A start that never settles leaves TearDown here, and the delegates then go with
                // the fixture's members.
                ASSERT_TRUE(runMainLoopUntil([&] { return delegate->state() != State::starting; }));
                delegate->terminateVM();
            }
            // A failed start counts as an end too, so a test whose VM never ran does not wait here
            // for a stop that cannot come.
            EXPECT_TRUE(runMainLoopUntil(
                [&] { return delegate->state() == State::stopped || delegate->state() == State::failed; }));
        }
        m_delegates.clear();
    }

    // Loads, changes and saves the whole record, so the fields a test does not touch keep their
    // values. The tests call it before launch, while no delegate is at work on the same bundle.
    void changeConfig(const std::function<void(kit::VMStoredConfig&)>& change) const {
        const kit::VMConfigStore store{kit::VMFileLayout(m_bundle)};
        auto config = store.load();
        change(config);
        store.save(config);
    }
    // Reads the bundle anew on every call, so a test sees what has been saved and not what a
    // delegate holds in memory.
    kit::VMStoredConfig config() const { return kit::VMConfigStore(kit::VMFileLayout(m_bundle)).load(); }

    // Returns while the start is still under way; the caller turns the main loop to get further.
    // The reference stays good when later launches make the vector grow, because the vector holds
    // pointers, but it ends with m_delegates.clear().
    HelperAppDelegate& launch() {
        m_delegates.push_back(std::make_unique<HelperAppDelegate>());
        auto& delegate = *m_delegates.back();
        delegate.applicationDidFinishLaunching(
            {"PelkoVMHelper", "--vm-bundle", QString::fromStdString(m_bundle.string())});
        return delegate;
    }
    HelperAppDelegate& launchRunning() {
        auto& delegate = launch();
        // EXPECT and not ASSERT, because a fatal assertion can only return from a void function.
        // After a failure here the test goes on with a delegate that is not running.
        EXPECT_TRUE(runMainLoopUntil([&] { return delegate.state() == State::running; }, 30s));
        return delegate;
    }

    // Finds the label by its object name, so the name set in the overlay and the one here have to
    // change together.
    static QString overlayText(HelperAppDelegate& delegate) {
        return delegate.window()->statusOverlay()->findChild<QLabel*>("statusOverlayMessage")->text();
    }

    // A start that fails shows its alert; answered, the test goes on to report it.
    std::optional<testing::MessageBoxAnswerer> m_unexpectedAlert{std::in_place, "OK"};
    // Declared before the two environment variables, whose initializers ask it for their folders.
    helper::testing::HelperSandbox m_sandbox;
    // The machines' guests keep their files in the sandbox.
    ScopedEnvironment m_data{"XDG_DATA_HOME", (m_sandbox.root() / "home/.local/share").string()};
    ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_sandbox.runtimeFolder().string()};
    fs::path m_bundle;
    // Declared last and so destroyed first: a delegate left over after a failed TearDown still
    // finds the sandbox and the environment in place.
    std::vector<std::unique_ptr<HelperAppDelegate>> m_delegates;
};

// Follows one start from launch to running: the window exists with its title and overlay from the
// beginning, but is shown only when the VM runs.
TEST_F(HelperAppDelegateWindowTest, TheWindowWaitsBehindStartingUntilTheVMRuns) {
    auto& delegate = launch();
    ASSERT_EQ(delegate.state(), State::starting);
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_FALSE(delegate.window()->isVisible());
    EXPECT_EQ(delegate.window()->windowTitle(), "Work");
    EXPECT_FALSE(delegate.window()->statusOverlay()->isHidden());
    EXPECT_EQ(overlayText(delegate), "Starting...");
    // The lock is taken before the VM runs, so the bundle is held during the start as well.
    EXPECT_TRUE(delegate.ownsLock());

    // Stop and suspend act only on a running VM.
    delegate.stopVM();
    delegate.suspendVM();
    EXPECT_EQ(delegate.state(), State::starting);

    // The start of a VM gets 30 seconds, as elsewhere in these tests, and not the default wait.
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate.state() == State::running; }, 30s));
    EXPECT_TRUE(delegate.window()->isVisible());
    // Polled, because the frame's size and place can still change for a moment after the window is
    // shown.
    EXPECT_TRUE(runMainLoopUntil([&] {
        return QGuiApplication::primaryScreen()->availableGeometry().contains(delegate.window()->frameGeometry());
    }));
    auto* view = delegate.window()->vmView();
    EXPECT_NE(view->virtualMachine(), nullptr);
    EXPECT_TRUE(view->automaticallyReconfiguresDisplay());
    EXPECT_TRUE(view->capturesSystemKeys());
    // The overlay may go a little later than the state changes, so its end is waited for and not
    // expected at once.
    EXPECT_TRUE(runMainLoopUntil([&] { return delegate.window()->statusOverlay()->isHidden(); }));
}

// Two delegates in turn on the same bundle: the first suspends and leaves isSuspended set, the
// second starts from that record and clears it.
TEST_F(HelperAppDelegateWindowTest, SuspendShowsItsProgressAndTheNextStartResumes) {
    auto& first = launchRunning();
    first.suspendVM();
    // Checked without a turn of the main loop in between: suspendVM itself sets the state, the
    // title and the overlay's text before it returns.
    EXPECT_EQ(first.state(), State::suspending);
    EXPECT_EQ(first.window()->windowTitle(), "Work - Suspending...");
    EXPECT_EQ(overlayText(first), "Suspending...");
    ASSERT_TRUE(runMainLoopUntil([&] { return first.state() == State::stopped; }, 30s));
    // By the time the state is stopped, the view has let go of the machine and the lock is free,
    // which the second launch on this bundle needs.
    EXPECT_EQ(first.window()->vmView()->virtualMachine(), nullptr);
    EXPECT_FALSE(first.ownsLock());
    EXPECT_TRUE(config().isSuspended);
    // The helper's process ends here, and its paused machine with it.
    m_delegates.clear();

    auto& second = launch();
    EXPECT_EQ(overlayText(second), "Resuming...");
    auto* ok = second.window()->statusOverlay()->findChild<QPushButton*>("statusOverlayDismiss");
    EXPECT_FALSE(ok->isHidden());
    ASSERT_TRUE(runMainLoopUntil([&] { return second.state() == State::running; }, 30s));
    // The flag is cleared once the VM runs again, so a later start would not try to resume a
    // second time.
    EXPECT_FALSE(config().isSuspended);
    EXPECT_TRUE(runMainLoopUntil([&] { return second.window()->statusOverlay()->isHidden(); }));
}

// The same close() has two outcomes. While the VM runs, the window refuses to close and starts a
// suspend instead; once the VM has stopped, it closes.
TEST_F(HelperAppDelegateWindowTest, ClosingTheWindowOfARunningVMSuspendsIt) {
    auto& delegate = launchRunning();
    EXPECT_FALSE(delegate.window()->close());
    EXPECT_EQ(delegate.state(), State::suspending);
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate.state() == State::stopped; }, 30s));
    EXPECT_TRUE(delegate.window()->close());
}

// Goes through the question twice, first with Cancel and then with Terminate, and compares its
// texts and buttons on the first pass.
TEST_F(HelperAppDelegateWindowTest, TerminateAsksOnTheWindowFirst) {
    auto& delegate = launchRunning();
    // The fixture's standing answerer goes first, so that only the answerers made below deal with
    // the question.
    m_unexpectedAlert.reset();
    // A start asked of a VM that already runs leaves the state as it is.
    delegate.startVMAction();
    EXPECT_EQ(delegate.state(), State::running);

    const QString question = QStringLiteral(
        "This will immediately force stop the VM. Any unsaved work in the guest will be lost.\n\nUse \"Shut "
        "Down\" for a graceful shutdown instead.");
    {
        // Lives only in this block, so it is gone before the answerer for the second question is
        // made.
        testing::MessageBoxAnswerer cancel("Cancel");
        delegate.terminateVMAction();
        ASSERT_TRUE(runMainLoopUntil([&] { return cancel.answered(); }));
        EXPECT_EQ(cancel.shown()->text, "Terminate Virtual Machine?");
        EXPECT_EQ(cancel.shown()->informativeText, question);
        QStringList buttons = cancel.shown()->buttons;
        // Sorted before comparing, since Qt orders the buttons of a message box by the platform's
        // conventions.
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList{"Cancel", "Terminate"}));
        // Gives whatever the answer queued a chance to run; otherwise the state below could still
        // read running only because nothing had happened yet.
        QCoreApplication::processEvents();
        EXPECT_EQ(delegate.state(), State::running);
    }
    testing::MessageBoxAnswerer confirm("Terminate");
    delegate.terminateVMAction();
    ASSERT_TRUE(runMainLoopUntil([&] { return confirm.answered(); }));
    EXPECT_TRUE(runMainLoopUntil([&] { return delegate.state() == State::stopped; }));
    EXPECT_FALSE(delegate.ownsLock());
}

TEST_F(HelperAppDelegateWindowTest, ThePerVMSettingsReachTheView) {
    auto& defaults = platform::UserDefaults::standard();
    // The key is made from the prefix and the bundle's path, so the setting belongs to this one
    // VM.
    const auto key = HelperVMSettings::key("captureSystemKeys_", m_bundle.string());
    defaults.setBool(key, false);
    auto& delegate = launchRunning();
    EXPECT_FALSE(delegate.window()->vmView()->capturesSystemKeys());
    delegate.terminateVM();
    // The first delegate has to be through with the bundle before the second is launched on it.
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate.state() == State::stopped; }));

    // A stored text is no Boolean: inputs are captured.
    defaults.setString(key, "false");
    // Launched without waiting for the VM: the setting has reached the view by the time launch
    // returns.
    auto& again = launch();
    EXPECT_TRUE(again.window()->vmView()->capturesSystemKeys());
    // The defaults are shared by the whole process, so the key is taken out again.
    defaults.remove(key);
}

// One saved place and where the window should come up. The coordinates are optional one by one,
// because a record may hold only one of them.
struct GeometryRow {
    const char* name;
    std::optional<double> x, y;
    std::optional<QPoint> position;  // nothing: centred
};

class SavedGeometryTest : public HelperAppDelegateWindowTest,
                          public ::testing::WithParamInterface<GeometryRow> {};

// Launches with a saved content size of 700 by 560 and the row's place, then checks the window
// before it is shown and the record after the VM runs.
TEST_P(SavedGeometryTest, TheSavedSizeAndPlaceComeBack) {
    const auto& row = GetParam();
    changeConfig([&](kit::VMStoredConfig& config) {
        config.windowWidth = 700;
        config.windowHeight = 560;
        config.windowX = row.x;
        config.windowY = row.y;
    });
    auto& delegate = launch();
    // The saved size is that of the content below the bars.
    EXPECT_EQ(delegate.window()->contentSize(), QSize(700, 560));
    // The whole window is taller than its content by the bars, so a size applied to the window
    // instead of the content would fail here.
    EXPECT_GT(delegate.window()->size().height(), 560);
    // Centred with the title bar the frame is assumed to have until the window is shown.
    const QSize frame = delegate.window()->size().grownBy(HelperWindow::assumedFrameMargins);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The centre is worked out with whole numbers from the area's top left corner. On an area 800
    // wide, for instance, a frame 710 wide would start (800 - 710) / 2 = 45 to the right of its
    // left edge.
    EXPECT_EQ(delegate.window()->pos(),
              row.position.value_or(area.topLeft() + QPoint((area.width() - frame.width()) / 2,
                                                            (area.height() - frame.height()) / 2)));
    // The place the window could not take stays in the record until the next save.
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate.state() == State::running; }, 30s));
    // For the OffScreen row this is still 5000, although the window itself was centred.
    EXPECT_EQ(config().windowX, row.x);
}

// Both numbers on the screen are used as they are. A place of 5000, 5000 lies outside the screen,
// and an x without a y is no place, so both of these rows end up centred.
INSTANTIATE_TEST_SUITE_P(Rows, SavedGeometryTest,
                         ::testing::Values(GeometryRow{"OnScreen", 10, 20, QPoint(10, 20)},
                                           GeometryRow{"OffScreen", 5000, 5000, std::nullopt},
                                           GeometryRow{"OnlyX", 10, std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The records the bundle's writer saves from now on.
class SavedRecords {
public:
    // Starts listening at once; saves made earlier are not seen. The lock lets the observer run on
    // another thread than the one that reads the records.
    explicit SavedRecords(BundleConfigWriter& writer) : m_writer(writer) {
        writer.setSaveObserver([this](const kit::VMStoredConfig& config) {
            std::lock_guard lock(m_mutex);
            m_records.push_back(config);
        });
    }
    // An empty function takes the observer off the writer, which would otherwise go on calling
    // into a destroyed object. The writer therefore has to outlive this object.
    ~SavedRecords() { m_writer.setSaveObserver({}); }

    // Waits for the saves queued so far, then takes what was saved.
    std::vector<kit::VMStoredConfig> take() {
        m_writer.load();
        std::lock_guard lock(m_mutex);
        // Hands over the records and leaves an empty list, so the next take() gives only what was
        // saved since.
        return std::exchange(m_records, {});
    }
    // Looks without taking anything out and without waiting for queued saves, which makes it fit
    // for polling.
    bool any(const std::function<bool(const kit::VMStoredConfig&)>& matches) {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_records.begin(), m_records.end(), matches);
    }

private:
    BundleConfigWriter& m_writer;
    std::mutex m_mutex;
    std::vector<kit::VMStoredConfig> m_records;
};

// Ten quick resizes may give one save after the last of them, while entering full screen gives
// exactly one save right away. The number of saves allowed for the burst is worked out from the
// measured times, so a slow machine does not fail the test.
TEST_F(HelperAppDelegateWindowTest, GeometryIsSavedOnceAfterABurstAndFullScreenAtOnce) {
    auto& delegate = launchRunning();
    auto* window = delegate.window();
    SavedRecords saved(*delegate.configWriter());
    // Resize k reaches the saver between moments[k - 1] and moments[k]. Where two resizes were
    // further apart than the save's delay, as on a loaded machine, the earlier one was saved too.
    std::vector<std::chrono::steady_clock::time_point> moments{std::chrono::steady_clock::now()};
    // The widths run from 600 to 600 + 10 * 9 = 690, so a record with 690 holds the last resize.
    // The height stays the same throughout.
    for (int i = 0; i < 10; ++i) {
        window->resize(600 + 10 * i, 640);
        QCoreApplication::processEvents();
        moments.push_back(std::chrono::steady_clock::now());
    }
    // One save is due after the burst's last resize in any case.
    std::size_t allowedSaves = 1;
    // Goes over the nine gaps between ten resizes. Resize k cannot have come before moments[k -
    // 1], nor resize k + 1 after moments[k + 1], so that difference is the longest the gap can
    // have been. With eleven moments, k runs from 1 to 9.
    for (std::size_t k = 1; k + 1 < moments.size(); ++k)
        if (moments[k + 1] - moments[k - 1] > WindowStateSaver::debounceDelay)
            ++allowedSaves;
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return saved.any([](const auto& config) { return config.windowWidth == 690; }); }, 30s));
    // The window's first size may still have been saved before the burst replaced it.
    // What is saved is the content's size, below the bars.
    const int contentHeight = window->contentSize().height();
    EXPECT_LT(contentHeight, 640);
    std::vector<kit::VMStoredConfig> burst;
    // The burst's resizes share one content height, which tells their records from one of the
    // window's first size.
    for (const auto& config : saved.take())
        if (config.windowHeight == contentHeight)
            burst.push_back(config);
    ASSERT_FALSE(burst.empty());
    EXPECT_LE(burst.size(), allowedSaves);
    EXPECT_EQ(burst.back().windowWidth, 690);
    EXPECT_EQ(burst.back().windowX, window->x());
    EXPECT_EQ(burst.back().windowY, window->y());
    EXPECT_EQ(burst.back().windowFullScreen, false);

    window->showFullScreen();
    ASSERT_TRUE(runMainLoopUntil([&] { return window->isFullScreen(); }));
    // take() waits for the queued saves, so a count of exactly one also rules out a second save
    // that was already on its way.
    const auto fullScreen = saved.take();
    ASSERT_EQ(fullScreen.size(), 1u);
    EXPECT_EQ(fullScreen[0].windowFullScreen, true);
    // The width from before full screen is kept, so there is a size to go back to.
    EXPECT_EQ(fullScreen[0].windowWidth, 690);

    window->showNormal();
    ASSERT_TRUE(runMainLoopUntil([&] { return !window->isFullScreen(); }));
    const auto normal = saved.take();
    // Leaving full screen may save more than once, so only the first record is looked at.
    ASSERT_FALSE(normal.empty());
    EXPECT_EQ(normal[0].windowFullScreen, false);
}

// The screen of these tests, 800 by 800, has less room than the default content of 1024 by 768
// with the bars and the frame around it: a new window takes the whole screen and no more.
TEST_F(HelperAppDelegateWindowTest, ANewWindowFillsASmallScreenAndFullScreenHidesTheBars) {
    auto& delegate = launchRunning();
    HelperWindow* window = delegate.window();
    QToolBar* bar = delegate.helperToolbar()->toolbar();
    QMenuBar* menuBar = delegate.menuBar();
    ASSERT_TRUE(runMainLoopUntil([&] { return window->isVisible(); }));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Equal and not merely contained: the frame has to fill the area to its edges.
    EXPECT_TRUE(runMainLoopUntil([&] { return window->frameGeometry() == area; }))
        << "the frame is at " << window->frameGeometry().y() << "+" << window->frameGeometry().height();
    EXPECT_LT(window->contentSize().width(), HelperWindow::defaultContentSize.width());
    EXPECT_LT(window->contentSize().height(), HelperWindow::defaultContentSize.height());
    EXPECT_EQ(window->vmView()->size(), window->contentSize());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(menuBar->isVisible());

    window->showFullScreen();
    ASSERT_TRUE(runMainLoopUntil([&] { return window->isFullScreen(); }));
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(menuBar->isVisible());
    // The VM view has the whole window, from its top left corner.
    const auto viewArea = [&] {
        // Expressed in the window's coordinates, so it can be compared with window->rect() even if
        // the view sits inside other widgets.
        return QRect(window->vmView()->mapTo(window, QPoint(0, 0)), window->vmView()->size());
    };
    EXPECT_TRUE(runMainLoopUntil([&] { return viewArea() == window->rect(); }))
        << "the view covers " << viewArea().y() << "+" << viewArea().height() << " of " << window->height();

    // Both bars have to return, although full screen hid them and not the user.
    window->showNormal();
    ASSERT_TRUE(runMainLoopUntil([&] { return !window->isFullScreen(); }));
    EXPECT_TRUE(runMainLoopUntil([&] { return bar->isVisible() && menuBar->isVisible(); }));
}

// Full screen as this desktop toggles it: F11 (while the VM captures the keys, as it does unless
// told otherwise, and while full screen hides the menu bar), or the Window menu's item chosen with
// the mouse, whose title says which way it goes.
TEST_F(HelperAppDelegateWindowTest, F11AndTheWindowMenuItemToggleFullScreenAndTheItemSaysWhichWay) {
    auto& delegate = launchRunning();
    HelperWindow* window = delegate.window();
    ASSERT_TRUE(runMainLoopUntil([&] { return window->isVisible(); }));
    window->activateWindow();
    // The window has to be the active one before keys are sent, since shortcuts depend on which
    // window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QMenuBar* bar = window->menuBar();
    ASSERT_EQ(bar, delegate.menuBar());
    auto* windowMenu = bar->findChild<QMenu*>("windowMenu");
    ASSERT_NE(windowMenu, nullptr);
    // Searches by the end of the title, which "Enter Full Screen" and "Exit Full Screen" share, so
    // the item is found in both states.
    const auto fullScreenItem = [&]() -> QAction* {
        for (QAction* item : windowMenu->actions())
            if (item->text().endsWith("Full Screen"))
                return item;
        return nullptr;
    };
    ASSERT_NE(fullScreenItem(), nullptr);
    ASSERT_TRUE(window->vmView()->capturesSystemKeys());
    EXPECT_EQ(fullScreenItem()->text(), "Enter Full Screen");
    EXPECT_EQ(fullScreenItem()->shortcut(), QKeySequence(Qt::Key_F11));

    // Opens the menu and picks the item with mouse events, as a user would. The item's place is
    // asked for only once the menu is visible. A failed ASSERT in here returns from the lambda
    // only, and the step's own checks then report the rest.
    const auto chooseFromMenu = [&] {
        const QPoint title = bar->actionGeometry(windowMenu->menuAction()).center();
        QTest::mousePress(bar, Qt::LeftButton, {}, title);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, title);
        ASSERT_TRUE(runMainLoopUntil([&] { return windowMenu->isVisible(); }));
        const QPoint item = windowMenu->actionGeometry(fullScreenItem()).center();
        QTest::mouseMove(windowMenu, item);
        QTest::mousePress(windowMenu, Qt::LeftButton, {}, item);
        QTest::mouseRelease(windowMenu, Qt::LeftButton, {}, item);
    };
    // Each step starts where the one before it ended, so the order matters. F11 is tried both
    // ways, the menu only on the way in, because full screen hides the bar it would be opened
    // from. The title is the one expected after the step.
    const struct {
        bool byKey;
        bool fullScreen;
        const char* title;
    } steps[] = {
        {true, true, "Exit Full Screen"},  {true, false, "Enter Full Screen"},
        {false, true, "Exit Full Screen"}, {true, false, "Enter Full Screen"},
        {false, true, "Exit Full Screen"}, {true, false, "Enter Full Screen"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.byKey ? "F11 to " : "the menu to ") + step.title);
        if (step.byKey)
            QTest::keyClick(window->windowHandle(), Qt::Key_F11);
        else
            chooseFromMenu();
        EXPECT_TRUE(runMainLoopUntil([&] { return window->isFullScreen() == step.fullScreen; }));
        EXPECT_EQ(fullScreenItem()->text(), step.title);
        // Out of full screen the bar is back, for the next step's menu.
        EXPECT_TRUE(runMainLoopUntil([&] { return bar->isVisible() != step.fullScreen; }));
    }
}

// Only the stored flag asks for full screen here; the test itself never calls showFullScreen.
TEST_F(HelperAppDelegateWindowTest, AWindowLeftInFullScreenReturnsToIt) {
    changeConfig([](kit::VMStoredConfig& config) {
        config.windowWidth = 800;
        config.windowHeight = 600;
        config.windowFullScreen = true;
    });
    auto& delegate = launchRunning();
    EXPECT_TRUE(runMainLoopUntil([&] { return delegate.window()->isFullScreen(); }));
}

}  // namespace
}  // namespace pelko::helper
