// The windowed session on the offscreen platform against a real guest: the window follows the
// machine, closing it stops the VM, the status lines come in their place, and the screenshot,
// flash and special keys do what a user would see.
#include "kit/widgets/EmbeddedVMSession.h"

#include "kit/bundle/VMCreationTestSupport.h"
#include "kit/bundle/VMSessionTestSupport.h"
#include "platform/display/VirtualMachineView.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <nlohmann/json.hpp>

#include <sstream>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using pelko::platform::Result;
using pelko::platform::VirtualMachineView;
using pelko::testing::runMainLoopUntil;
using State = VMSessionState;
using SpecialKey = EmbeddedVMSession::SpecialKey;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string stateName(State state) {
    switch (state) {
        case State::initialized:
            return "initialized";
        case State::starting:
            return "starting";
        case State::running:
            return "running";
        case State::stopping:
            return "stopping";
        case State::stopped:
            return "stopped";
        case State::suspending:
            return "suspending";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// Records the keys that reach a widget.
class KeyRecorder : public QObject {
public:
    struct Key {
        QEvent::Type type;
        int key;
        quint32 virtualKeyCode;
        QString text;
        quint64 timestamp;
    };
    std::vector<Key> keys;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // The fields are copied out because the session sends events that live on its own
            // stack and are gone after delivery.
            keys.push_back(
                {event->type(), key->key(), key->nativeVirtualKey(), key->text(), key->timestamp()});
        }
        // Returning false lets the event go on to the widget, so that recording does not change
        // what is tested.
        return false;
    }
};

// Gives each test a library holding one installed VM named Epsilon, and a log in which state
// changes, status lines, the termination and the results of awaited operations land in order of
// arrival. Tests compare that log as a whole, which is how they check order as well as content.
// The session is made by the test itself, through makeSession or startSession.
class EmbeddedVMSessionTest : public ::testing::Test {
protected:
    void SetUp() override { bundle = library.makeInstalledVM("Epsilon"); }
    void TearDown() override {
        // Dropped by hand, before the check below, because destroying the session is what ends a
        // VM that still runs. It also has to go while the log is alive, since its handlers write
        // to it.
        session.reset();
        EXPECT_TRUE(runMainLoopUntil([] { return childProcesses().empty(); }, 30s))
            << "a guest is left running";
    }

    // The three handlers are installed before any operation, so the log misses nothing from the
    // first start on.
    void makeSession(const fs::path& url) {
        session = library.controller().makeEmbeddedSession(url, std::nullopt);
        session->setStateDidChange([this](State state) { events.push_back("state " + stateName(state)); });
        session->setStatusChanged([this](const std::string& line) { events.push_back("status " + line); });
        session->setTerminationHandler([this](Result<void> result) {
            events.push_back("terminated " + (result.ok() ? std::string("ok") : result.errorMessage()));
        });
    }

    // The operation's completion is logged among the events; waits for it.
    void await(const std::string& label,
               const std::function<void(pelko::platform::Completion<void>)>& operation) {
        // The completion may arrive on a later turn of the main loop, so the loop is run until
        // this flag is set, for 60 seconds at most.
        bool done = false;
        operation([this, label, &done](Result<void> result) {
            // An entry reads "started ok" on success, or the label followed by the error message.
            events.push_back(label + " " + (result.ok() ? std::string("ok") : result.errorMessage()));
            done = true;
        });
        ASSERT_TRUE(runMainLoopUntil([&] { return done; }, 60s));
    }

    void startSession() {
        makeSession(bundle);
        await("started", [&](auto completion) { session->start(completion); });
        // A fatal check inside await leaves only await, so the outcome is checked again here.
        ASSERT_EQ(events.back(), "started ok");
    }

    // Looked up anew on each call, and null when the window has no content view or one of another
    // type.
    VirtualMachineView* view() const {
        return dynamic_cast<VirtualMachineView*>(session->window()->contentView());
    }
    bool ended() const {
        // The prefix matches a termination with an error too, so tests that need a good end also
        // compare the text.
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.starts_with("terminated"); });
    }

    // Declared before the session, so it is destroyed after it.
    InstalledVMLibrary library;
    fs::path bundle;
    std::unique_ptr<EmbeddedVMSession> session;
    std::vector<std::string> events;
};

TEST_F(EmbeddedVMSessionTest, ANewSessionHasAHiddenWindowShowingItsMachine) {
    makeSession(bundle);
    EmbeddedVMWindow* window = session->window();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(1024, 640));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Virtual Machine \u2013 Epsilon"));
    ASSERT_NE(view(), nullptr);
    // The machine is attached to the view from the beginning, before any start.
    EXPECT_NE(view()->virtualMachine(), nullptr);
    EXPECT_TRUE(view()->automaticallyReconfiguresDisplay());
    // The view fills the whole window, which the size checks of the screenshot test rely on.
    EXPECT_EQ(view()->geometry(), window->rect());
    EXPECT_EQ(session->bundlePath(), bundle.string());
}

TEST_F(EmbeddedVMSessionTest, AStartShowsTheWindowCenteredBeforeItSaysSo) {
    startSession();
    // The whole order matters: the state is running before the status line is reported, and the
    // caller's completion comes last.
    EXPECT_EQ(events, (std::vector<std::string>{"state starting", "state running",
                                                "status VM Epsilon started.", "started ok"}));
    EmbeddedVMWindow* window = session->window();
    EXPECT_TRUE(window->isVisible());
    const QRect available = window->screen()->availableGeometry();
    // Centered to within the window frame's own margins, which the platform settles after showing.
    const int margin = window->frameGeometry().width() - window->width() + 1;
    // The distance between the two centers may be off by the margin on each axis, in either
    // direction.
    const QPoint offset = window->frameGeometry().center() - available.center();
    EXPECT_LE(std::abs(offset.x()), margin);
    EXPECT_LE(std::abs(offset.y()), margin);
    // The window system hands the focus over on a later turn of the main loop, which a loaded
    // machine may not have taken by the time the start is reported.
    EXPECT_TRUE(
        runMainLoopUntil([&] { return QGuiApplication::focusWindow() == window->windowHandle(); }, 60s))
        << "the started window never became the focus window";
}

TEST_F(EmbeddedVMSessionTest, ClosingTheWindowOfARunningVMAsksForAGracefulStop) {
    startSession();
    // Drops the entries of the start, so that the comparison below covers the close alone.
    events.clear();
    EmbeddedVMWindow* window = session->window();
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(session->isStopping());
    // A second close while the VM is stopping is refused as well, and the log below shows that it
    // adds neither a state change nor a second status line.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(events, (std::vector<std::string>{"state stopping", "status Stopping Epsilon\u2026"}));

    ASSERT_TRUE(runMainLoopUntil([&] { return ended(); }, 60s));
    EXPECT_EQ(events.back(), "terminated ok");
    // Ordered out, not closed: the window is still the session's.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(view()->virtualMachine(), nullptr);
    // Now that the VM has stopped, the same question gets the opposite answer, and the real close
    // that follows succeeds.
    EXPECT_TRUE(session->windowShouldClose());
    EXPECT_TRUE(window->close());
}

TEST_F(EmbeddedVMSessionTest, AGuestShutdownOrdersTheWindowOut) {
    startSession();
    // The stop comes from the guest here and not from the session, yet the window has to end up in
    // the same condition as after a requested stop.
    guestCtl(*view()->virtualMachine(), {"stop"});
    ASSERT_TRUE(runMainLoopUntil([&] { return ended(); }, 60s));
    EXPECT_FALSE(session->window()->isVisible());
    EXPECT_EQ(view()->virtualMachine(), nullptr);
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

TEST_F(EmbeddedVMSessionTest, AScreenshotShowsTheGuestsScreen) {
    startSession();
    // A start may be reported before the guest has drawn anything, so the test waits for a first
    // picture to compare with.
    ASSERT_TRUE(runMainLoopUntil([&] { return !view()->guestScreen().isNull(); }, 60s));
    const QImage screen = view()->guestScreen();
    // Stays empty until the completion runs, which tells "not called yet" from "called with an
    // error".
    std::optional<Result<QImage>> shot;
    session->captureScreenshot([&](Result<QImage> result) { shot = std::move(result); });
    EXPECT_FALSE(shot) << "taken before the main queue ran";
    ASSERT_TRUE(runMainLoopUntil([&] { return shot.has_value(); }));
    ASSERT_TRUE(shot->ok()) << shot->errorMessage();
    const QImage image = shot->value().convertToFormat(QImage::Format_RGB32);
    // The image is in device pixels, so the view's size is multiplied by the screen's ratio.
    ASSERT_EQ(image.size(), QSize(1024, 640) * view()->devicePixelRatioF());
    // The guest's 2560 by 1600 screen fills the 1024 by 640 view exactly; scaled alike, the two
    // agree but for smoothing.
    const QImage expected = screen.convertToFormat(QImage::Format_RGB32)
                                .scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double difference = 0;
    // Every fourth pixel in both directions is enough: a 1024 by 640 image gives 256 by 160, or
    // 40960 samples.
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) {
            const QColor a = image.pixelColor(x, y), b = expected.pixelColor(x, y);
            difference +=
                std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        }
    const double samples = (image.height() / 4.0) * (image.width() / 4.0);
    // The difference sums three color channels, so 12 per sample means an average of 4 out of 255
    // per channel.
    EXPECT_LT(difference / samples, 12.0);
    // Two blank pictures would agree perfectly, so three points spread over the image must not all
    // have the same color.
    EXPECT_GT(std::set<QRgb>({image.pixel(10, 10), image.pixel(512, 320), image.pixel(1000, 600)}).size(), 1u)
        << "a blank image";
}

// One way to make the capture fail, with the exact message it must give. The name becomes the last
// part of the test's name, so it has to be made of letters and digits.
struct ScreenshotFailureRow {
    const char* name;
    bool removeContentView;
    const char* message;
};

class EmbeddedVMSessionScreenshotFailure : public EmbeddedVMSessionTest,
                                           public ::testing::WithParamInterface<ScreenshotFailureRow> {};

TEST_P(EmbeddedVMSessionScreenshotFailure, ReportsWhatWasMissing) {
    makeSession(bundle);
    // Without a content view the capture stops at its first check. A view of size zero passes that
    // one and fails at the bitmap. Neither case needs a started VM.
    if (GetParam().removeContentView)
        session->window()->setContentView(nullptr);
    else
        session->window()->contentView()->resize(0, 0);
    std::optional<Result<QImage>> shot;
    session->captureScreenshot([&](Result<QImage> result) { shot = std::move(result); });
    ASSERT_TRUE(runMainLoopUntil([&] { return shot.has_value(); }));
    EXPECT_EQ(shot->errorMessage(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Rows, EmbeddedVMSessionScreenshotFailure,
                         ::testing::Values(ScreenshotFailureRow{"NoContentView", true,
                                                                "No content view available for screenshot."},
                                           ScreenshotFailureRow{"EmptyContentView", false,
                                                                "Unable to prepare bitmap for screenshot."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmbeddedVMSessionTest, TheSpecialKeysArriveAsKeyDownAndUpWithTheirCodes) {
    makeSession(bundle);
    KeyRecorder recorder;
    // The filter sees the events sent to the view itself, so no guest has to be running.
    view()->installEventFilter(&recorder);
    struct Row {
        SpecialKey key;
        int qtKey;
        quint32 code;
        const char* text;
    };
    const Row rows[] = {{SpecialKey::escape, Qt::Key_Escape, 53, "\x1b"},
                        {SpecialKey::returnKey, Qt::Key_Return, 36, "\r"},
                        {SpecialKey::tab, Qt::Key_Tab, 48, "\t"},
                        {SpecialKey::space, Qt::Key_Space, 49, " "}};
    for (const Row& row : rows) {
        recorder.keys.clear();
        session->sendSpecialKey(row.key);
        EXPECT_TRUE(recorder.keys.empty()) << "sent before the main queue ran";
        // Waits for two events or more, then the next line demands exactly two, so a surplus event
        // that came with them would be noticed.
        ASSERT_TRUE(runMainLoopUntil([&] { return recorder.keys.size() >= 2; }));
        ASSERT_EQ(recorder.keys.size(), 2u);
        const auto& down = recorder.keys[0];
        const auto& up = recorder.keys[1];
        EXPECT_EQ(down.type, QEvent::KeyPress);
        EXPECT_EQ(up.type, QEvent::KeyRelease);
        for (const auto& key : {down, up}) {
            EXPECT_EQ(key.key, row.qtKey);
            EXPECT_EQ(key.virtualKeyCode, row.code);
            EXPECT_EQ(key.text, QString::fromLatin1(row.text));
        }
        // Both events carry one reading of the clock.
        EXPECT_EQ(down.timestamp, up.timestamp);
    }
}

TEST_F(EmbeddedVMSessionTest, TheSpecialKeysReachTheGuest) {
    startSession();
    const auto machine = view()->virtualMachine();
    // The editor has to be in front before anything is typed, or the keys would go to another
    // application.
    ASSERT_EQ(guestCtl(*machine, {"front-app", "TextEdit"}).first, 0);
    // Escape comes last and adds no text, so the expected result is made by the first three:
    // space, tab and a line break.
    for (const SpecialKey key :
         {SpecialKey::space, SpecialKey::tab, SpecialKey::returnKey, SpecialKey::escape})
        session->sendSpecialKey(key);
    std::string value;
    // The text is polled, since queued keys take time to travel through the view into the guest.
    const bool typed = runMainLoopUntil(
        [&] {
            const auto body =
                nlohmann::json::parse(guestAPIGet(*machine, "/api/v1/accessibility/focused"), nullptr, false);
            value =
                body.is_object() && body.contains("value") && body["value"].is_string() ? body["value"] : "";
            // The key was sent as "\r", but the guest's text field reports the line break as "\n".
            return value == " \t\n";
        },
        30s);
    EXPECT_TRUE(typed) << "the guest's text is '" << value << "'";
}

TEST_F(EmbeddedVMSessionTest, AFlashLeavesNothingBehind) {
    makeSession(bundle);
    // Finds the overlay by the object name that flashDisplay gives it, so the two names have to
    // stay the same.
    const auto overlay = [&] {
        return session->window()->contentView()->findChild<QWidget*>("flashOverlay");
    };
    session->flashDisplay();
    EXPECT_EQ(overlay(), nullptr) << "flashed before the main queue ran";
    // Must be seen while the flash is still up: its two fades last 300 ms together.
    ASSERT_TRUE(runMainLoopUntil([&] { return overlay() != nullptr; }));
    EXPECT_EQ(overlay()->geometry(), session->window()->contentView()->rect());
    EXPECT_TRUE(runMainLoopUntil([&] { return overlay() == nullptr; }));

    // Without a content view there is nothing to flash.
    session->window()->setContentView(nullptr);
    session->flashDisplay();
    bool after = false;
    // Queued behind the flash, so once this block has run, the flash has had its turn. Waiting for
    // an overlay would prove nothing here, as none is expected.
    pelko::platform::DispatchQueue::main().async([&] { after = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return after; }));
    EXPECT_TRUE(session->window()->findChildren<QWidget*>().isEmpty());
}

TEST_F(EmbeddedVMSessionTest, AFailedStartLeavesTheWindowHiddenAndSaysWhy) {
    const fs::path image = library.folder() / "Epsilon.ipsw";
    std::ostringstream out;
    // Zeta is only initialized, unlike the installed Epsilon, and its start is expected to fail.
    library.controller().initVMForName("Zeta", smallInitOptions(image), out);
    makeSession(library.controller().bundleURLForName("Zeta"));
    await("started", [&](auto completion) { session->start(completion); });
    // Exactly four entries means that no termination is reported: a start that fails tells its
    // caller through the completion instead.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "state starting");
    EXPECT_EQ(events[1], "state stopped");
    EXPECT_TRUE(events[2].starts_with("status Failed to start Zeta: ")) << events[2];
    // Cuts the prefix off both entries and compares the rest, so the status line and the
    // completion must give the same reason without the test fixing its wording.
    EXPECT_EQ(events[2].substr(std::string("status Failed to start Zeta: ").size()),
              events[3].substr(std::string("started ").size()));
    EXPECT_FALSE(session->window()->isVisible());
}

TEST_F(EmbeddedVMSessionTest, ASuspendSaysSoBeforeTheRunEnds) {
    startSession();
    events.clear();
    await("suspended", [&](auto completion) { session->suspend(completion); });
    // Both status lines come before the stopped state, and the caller's own completion comes after
    // the termination handler.
    EXPECT_EQ(events, (std::vector<std::string>{"state suspending", "status Suspending Epsilon\u2026",
                                                "status VM 'Epsilon' suspended.", "state stopped",
                                                "terminated ok", "suspended ok"}));
    EXPECT_FALSE(session->window()->isVisible());
    EXPECT_EQ(view()->virtualMachine(), nullptr);
    // The saved state remains in the bundle while the pid file is gone.
    EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave"));
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));

    // A suspended VM does not boot afresh.
    events.clear();
    await("started", [&](auto completion) { session->start(completion); });
    // The refusal is the only entry: no state change and no status line come before it.
    EXPECT_EQ(events, std::vector<std::string>{"started VM 'Epsilon' is suspended."});
}

TEST_F(EmbeddedVMSessionTest, TheWindowGoesWithTheSession) {
    startSession();
    // Turns null as soon as the window is destroyed, so it can be looked at after the session is
    // gone.
    const QPointer<QWidget> window = session->window();
    session.reset();
    // No main loop runs in between: on the main thread the window is deleted directly, not by a
    // posted request.
    EXPECT_TRUE(window.isNull());
    // The running VM has been ended as well by the time the destructor returns.
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

}  // namespace
