/*
 * Drives a popover manager through shows, dismissals, key presses and mouse presses and checks the
 * exact order of what follows. A parameterized fixture reads short text steps and runs them
 * against a real window with one anchor button. The state hook, the close callbacks, the contents'
 * own answers and the result of each step all append to one string list, which is compared as a
 * single string at the end. Three separate tests cover what the steps do not: a missing anchor, a
 * popover that closes by itself, and real input events that pass through the application's event
 * filter.
 */
#include "helper/ui/PopoverManager.h"

#include "helper/runtime/HelperEventFilter.h"
#include "helper/ui/ApplicationRoutingTestSupport.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperWindow.h"
#include "platform/widgets/Popover.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <map>
#include <memory>

namespace pelko::helper {
namespace {

// A content that records its key answers in the trace and, like the toolbar, has the manager
// dismiss it once it answered.
class RecordingContent : public QWidget, public PopoverContent {
public:
    // The trace and the manager are kept by reference, so both must still exist whenever a key is
    // routed to this content.
    RecordingContent(QString name, QStringList& trace, PopoverManager& manager,
                     PopoverDismissBehavior behavior, bool handlesEnter, bool handlesEscape)
        : m_name(std::move(name)),
          m_trace(trace),
          m_manager(manager),
          m_behavior(behavior),
          m_handlesEnter(handlesEnter),
          m_handlesEscape(handlesEscape) {
        setFixedSize(200, 80);
        auto* layout = new QVBoxLayout(this);
        // This button is the focusable child that the routing test looks up with findChild to move
        // focus away from the VM view.
        layout->addWidget(new QPushButton(m_name));
    }

    PopoverDismissBehavior dismissBehavior() const override { return m_behavior; }
    // The fixture's resolver knows exactly this string; a content naming another one would find no
    // anchor there.
    QString preferredToolbarAnchor() const override { return QStringLiteral("anchor"); }
    bool handleEnterKey() override { return answer(m_handlesEnter, QStringLiteral("enter")); }
    bool handleEscapeKey() override { return answer(m_handlesEscape, QStringLiteral("escape")); }
    QWidget* contentView() override { return this; }

private:
    // Returns false without a trace entry when the content does not handle the key, so a question
    // closed that way shows "close" but no "enter" or "escape" before it. When it does handle the
    // key, the answer is written before the dismissal, which gives the order "enter url1 close
    // url1".
    bool answer(bool handles, const QString& what) {
        if (!handles)
            return false;
        m_trace << what + QLatin1Char(' ') + m_name;
        // This runs inside the manager's own routeKeyDown, so the manager has to cope with losing
        // its shown content while it is still asking that content for an answer.
        m_manager.dismiss(this);
        return true;
    }

    QString m_name;
    QStringList& m_trace;
    PopoverManager& m_manager;
    PopoverDismissBehavior m_behavior;
    bool m_handlesEnter;
    bool m_handlesEscape;
};

// One class per kind of content, as the kinds of the helper's popovers are.
struct URLQuestion : RecordingContent {
    using RecordingContent::RecordingContent;
};
struct ClipboardQuestion : RecordingContent {
    using RecordingContent::RecordingContent;
};
struct FilesQuestion : RecordingContent {
    using RecordingContent::RecordingContent;
};
struct PortsList : RecordingContent {
    using RecordingContent::RecordingContent;
};
// "auto1" and "auto2" are two objects of this one type, which is how the rows get a newer notice
// of the same class; "ports" has a type of its own although its behavior is the same.
struct AutoForwardNotice : RecordingContent {
    using RecordingContent::RecordingContent;
};
struct IconChooser : RecordingContent {
    using RecordingContent::RecordingContent;
};

// Steps: "show <name>", "dismiss <name>", "dismissPresented", "key <Return|Enter|Escape|A>",
// "click inside", "click outside". The kind of a content is told by its name's first letters.
struct ScriptRow {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<const char*> steps;
    // After each step the shown content follows in brackets ("[-]" for none).
    const char* trace;
};

class PopoverManagerScriptTest : public ::testing::TestWithParam<ScriptRow> {
protected:
    // The hook is installed before the first step runs, so the very first "active" is in the
    // trace. A failed assertion here ends the set-up and GoogleTest then skips the body, so no
    // step meets a null manager.
    void SetUp() override {
        window.resize(900, 600);
        anchor = new QPushButton(QStringLiteral("Anchor"), &window);
        // The item covers y 10 to 39 near the middle of a 900 by 600 window, so a popover under it
        // stays far from the point (20, 500) used for "click outside".
        anchor->setGeometry(400, 10, 40, 30);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        manager = std::make_unique<PopoverManager>(&window);
        manager->setAnchorViewResolver([this](const QString& identifier) -> QWidget* {
            return identifier == QStringLiteral("anchor") ? anchor : nullptr;
        });
        // Writing to the same list as the close callbacks makes their order checkable: "close icon
        // idle" means the callback ran before the manager reported itself idle.
        manager->setOnActiveStateChanged(
            [this](bool active) { trace << (active ? QStringLiteral("active") : QStringLiteral("idle")); });
    }

    // Gives one object per name, made on first use and found again later. "show url2" twice
    // therefore passes the same pointer twice, which is what the rows on repeated shows depend on.
    // The prefix picks the type and behavior, and a name that matches no prefix becomes a
    // transient IconChooser, so a misspelt step does not fail here.
    std::shared_ptr<PopoverContent> content(const QString& name) {
        if (auto found = contents.find(name); found != contents.end())
            return found->second;
        using B = PopoverDismissBehavior;
        // The last two arguments say whether Enter and Escape are answered. The url and clip
        // questions answer both, files answers Enter only, and the rest answer neither, so Escape
        // on "files" closes it without an "escape files" entry.
        std::shared_ptr<PopoverContent> made;
        if (name.startsWith(QStringLiteral("url")))
            made =
                std::make_shared<URLQuestion>(name, trace, *manager, B::requiresExplicitAction, true, true);
        else if (name.startsWith(QStringLiteral("clip")))
            made = std::make_shared<ClipboardQuestion>(name, trace, *manager, B::requiresExplicitAction, true,
                                                       true);
        else if (name.startsWith(QStringLiteral("files")))
            made = std::make_shared<FilesQuestion>(name, trace, *manager, B::requiresExplicitAction, true,
                                                   false);
        else if (name.startsWith(QStringLiteral("ports")))
            made = std::make_shared<PortsList>(name, trace, *manager, B::semiTransient, false, false);
        else if (name.startsWith(QStringLiteral("auto")))
            made = std::make_shared<AutoForwardNotice>(name, trace, *manager, B::semiTransient, false, false);
        else
            made = std::make_shared<IconChooser>(name, trace, *manager, B::transient, false, false);
        // The map keeps a content alive after the manager has let go of it, so a second "dismiss
        // icon" still passes a valid pointer.
        contents[name] = made;
        return made;
    }

    // Finds the name by comparing pointers with the contents made so far. The result is "-" when
    // nothing is shown and "?" when the shown content was not made by this fixture.
    QString presentedName() const {
        auto* presented = dynamic_cast<RecordingContent*>(manager->presentedContent());
        if (!presented)
            return QStringLiteral("-");
        for (const auto& [name, held] : contents)
            if (held.get() == manager->presentedContent())
                return name;
        return QStringLiteral("?");
    }

    // Splits a step at its first space: "show url1" gives the verb "show" and the argument "url1",
    // while "dismissPresented" has an empty argument. Whatever the step sets off is recorded
    // before the bracketed name, so showing an icon over the ports list reads "close ports
    // [icon]". An unknown verb does nothing but still adds its bracket.
    void run(const QString& step) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString argument = step.section(QLatin1Char(' '), 1);
        if (verb == QStringLiteral("show")) {
            // The callback copies the name because it runs in a later step, after this call has
            // returned. A repeated show of a held content must drop the new callback, otherwise
            // "close icon" would appear twice.
            manager->show(content(argument),
                          [this, argument] { trace << QStringLiteral("close ") + argument; });
        } else if (verb == QStringLiteral("dismiss")) {
            manager->dismiss(content(argument).get());
        } else if (verb == QStringLiteral("dismissPresented")) {
            manager->dismissPresented();
        } else if (verb == QStringLiteral("key")) {
            // The lookup below uses at(), so a key name missing from this table throws and fails
            // the test instead of sending some other key.
            const std::map<QString, int> keys{{QStringLiteral("Return"), Qt::Key_Return},
                                              {QStringLiteral("Enter"), Qt::Key_Enter},
                                              {QStringLiteral("Escape"), Qt::Key_Escape},
                                              {QStringLiteral("Shift"), Qt::Key_Shift},
                                              {QStringLiteral("A"), Qt::Key_A}};
            const bool taken = manager->routeKeyDown(keys.at(argument));
            trace << (taken ? QStringLiteral("taken") : QStringLiteral("passed"));
        } else if (verb == QStringLiteral("click")) {
            // The popover is a child of the window, so its geometry is already in window
            // coordinates and is mapped to the screen only once, below. With no popover on screen,
            // "inside" falls back to the outside point.
            platform::Popover* popover = manager->presentedPopover();
            const QPoint local = argument == QStringLiteral("inside") && popover
                                     ? popover->geometry().center()
                                     : QPoint(20, 500);
            // Calls the manager directly and sends no Qt event, so the popover itself never sees
            // the press. That is why "click outside" leaves the ports list open in these rows.
            manager->routeMouseDown(QPointF(window.mapToGlobal(local)));
        }
        trace << QLatin1Char('[') + presentedName() + QLatin1Char(']');
    }

    QWidget window;
    QPushButton* anchor = nullptr;
    std::unique_ptr<PopoverManager> manager;
    std::map<QString, std::shared_ptr<PopoverContent>> contents;
    QStringList trace;
};

// The steps run back to back without a turn of the event loop, so a close callback that came late
// would miss its place in the trace. The comparison uses std::string so that a mismatch is printed
// as readable text.
TEST_P(PopoverManagerScriptTest, FollowsTheQueueRules) {
    for (const char* step : GetParam().steps)
        run(QString::fromLatin1(step));
    EXPECT_EQ(trace.join(QLatin1Char(' ')).toStdString(), std::string(GetParam().trace));
}

// In the first row url1 is shown and clip, auto and url2 wait in that order. The first Return
// answers url1 and brings up clip; the second brings up url2, which passes auto although auto came
// earlier, because questions go first; the third brings up auto. "active" appears once and "idle"
// never, since something is shown throughout. In the row with a waiting notice, auto1 gets its
// close callback while url stays shown, and auto2 takes its place in the queue.
INSTANTIATE_TEST_SUITE_P(
    Rows, PopoverManagerScriptTest,
    ::testing::Values(
        ScriptRow{
            "QuestionsWaitAndGoFirst",
            {"show url1", "show clip", "show auto", "show url2", "key Return", "key Return", "key Return"},
            "active [url1] [url1] [url1] [url1] "
            "enter url1 close url1 taken [clip] "
            "enter clip close clip taken [url2] "
            "enter url2 close url2 taken [auto]"},
        ScriptRow{"AChooserClosesThePortsListWithoutTheHook",
                  {"show ports", "show icon", "dismissPresented"},
                  "active [ports] close ports [icon] close icon idle [-]"},
        ScriptRow{"ANoticeReplacesOneOfItsClass",
                  {"show auto1", "show auto2", "dismissPresented"},
                  "active [auto1] close auto1 [auto2] close auto2 idle [-]"},
        ScriptRow{"AWaitingNoticeIsDroppedByANewerOne",
                  {"show url", "show auto1", "show auto2", "key Escape", "dismissPresented"},
                  "active [url] [url] close auto1 [url] escape url close url taken [auto2] "
                  "close auto2 idle [-]"},
        ScriptRow{"ALetterClosesAQuestionWithoutAnAnswer",
                  {"show files", "key A"},
                  "active [files] close files idle taken [-]"},
        ScriptRow{"EscapeClosesAQuestionThatDoesNotHandleIt",
                  {"show files", "key Escape"},
                  "active [files] close files idle taken [-]"},
        ScriptRow{"KeypadEnterAnswersLikeReturn",
                  {"show files", "key Enter"},
                  "active [files] enter files close files idle taken [-]"},
        ScriptRow{"AModifierAloneIsNoKeyDown",
                  {"show files", "key Shift", "dismissPresented"},
                  "active [files] passed [files] close files idle [-]"},
        ScriptRow{"KeysPassANotice",
                  {"show ports", "key A", "key Escape", "key Return"},
                  "active [ports] passed [ports] passed [ports] passed [ports]"},
        ScriptRow{"NoKeyIsTakenWhenNothingIsShown", {"key A"}, "passed [-]"},
        ScriptRow{"AClickInsideKeepsAQuestionAndOneOutsideClosesIt",
                  {"show url", "click inside", "click outside"},
                  "active [url] [url] close url idle [-]"},
        ScriptRow{
            "ClicksLeaveNoticesToThePopover", {"show ports", "click outside"}, "active [ports] [ports]"},
        ScriptRow{
            "ShowingAQueuedContentAgainChangesNothing",
            {"show url1", "show url2", "show clip", "show url2", "dismissPresented", "dismissPresented",
             "dismissPresented"},
            "active [url1] [url1] [url1] [url1] close url1 [url2] close url2 [clip] close clip idle [-]"},
        ScriptRow{"ShowingTheShownContentAgainChangesNothing",
                  {"show icon", "show icon", "dismiss icon", "dismiss icon"},
                  "active [icon] [icon] close icon idle [-] [-]"},
        ScriptRow{"DismissingAWaitingContentKeepsTheShownOne",
                  {"show url1", "show url2", "dismiss url2", "dismiss url1"},
                  "active [url1] [url1] close url2 [url1] close url1 idle [-]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The missing anchor is treated differently by kind: a question falls back to the window itself,
// so it can still be answered, while a notice counts as the shown content but has no popover.
TEST(PopoverManager, AQuestionWithoutAnchorSitsOnTheWindowAndANoticeWithoutOneIsNotShown) {
    QWidget window;
    window.resize(800, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    PopoverManager manager(&window);
    manager.setAnchorViewResolver([](const QString&) { return nullptr; });
    QStringList trace;
    auto question = std::make_shared<URLQuestion>(QStringLiteral("url"), trace, manager,
                                                  PopoverDismissBehavior::requiresExplicitAction, true, true);
    manager.show(question);
    ASSERT_NE(manager.presentedPopover(), nullptr);
    EXPECT_EQ(manager.presentedPopover()->anchor(), &window);
    EXPECT_TRUE(manager.presentedPopover()->isVisible());
    // The question has to leave first, since it is never pushed aside and the notice would only
    // wait behind it.
    manager.dismissPresented();

    auto notice = std::make_shared<PortsList>(QStringLiteral("ports"), trace, manager,
                                              PopoverDismissBehavior::semiTransient, false, false);
    manager.show(notice);
    EXPECT_EQ(manager.presentedContent(), notice.get());
    EXPECT_EQ(manager.presentedPopover(), nullptr);
}

// No routing is connected here, so the manager learns of the press only through the popover
// closing itself. A single "close icon" shows that this path also calls the callback exactly once.
TEST(PopoverManager, AContentClosedByItsPopoverLeavesOnceAndTheNextOneShows) {
    QWidget window;
    window.resize(800, 500);
    auto* anchor = new QPushButton(QStringLiteral("Anchor"), &window);
    anchor->setGeometry(300, 10, 40, 30);
    QWidget other;
    window.show();
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    PopoverManager manager(&window);
    manager.setAnchorViewResolver([anchor](const QString&) { return anchor; });
    QStringList trace;
    manager.setOnActiveStateChanged([&](bool active) { trace << (active ? "active" : "idle"); });
    auto chooser = std::make_shared<IconChooser>(QStringLiteral("icon"), trace, manager,
                                                 PopoverDismissBehavior::transient, false, false);
    manager.show(chooser, [&] { trace << QStringLiteral("close icon"); });
    // The popover listens for presses outside it only from the next turn of the event loop on, so
    // a click sent at once would be missed.
    QTest::qWait(1);
    QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(trace.join(QLatin1Char(' ')), QStringLiteral("active close icon idle"));
    EXPECT_FALSE(manager.isActive());
}

// Installed as a filter on the VM view, it sees each key press before the view does and returns
// false so that the view still gets it.
class KeyRecorder : public QObject {
public:
    std::vector<int> keys;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            keys.push_back(static_cast<QKeyEvent*>(event)->key());
        return false;
    }
};

// Sends real input to the window, so the press passes the application's filter before any widget.
// The letter must close the question and stop there, although closing it moves focus to the VM
// view during that same press.
TEST(PopoverManager, ThroughTheApplicationsRoutingALetterClosesAQuestionAndNeverReachesTheVM) {
    HelperWindow window(QStringLiteral("VM"), std::nullopt);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    FocusableVMView* vmView = window.vmView();
    KeyRecorder recorder;
    vmView->installEventFilter(&recorder);

    PopoverManager manager(&window);
    manager.setAnchorViewResolver([](const QString&) { return nullptr; });
    // Keyboard capture is suspended while something is shown or waiting, and focus goes back to
    // the VM view once the manager is idle.
    manager.setOnActiveStateChanged([vmView](bool active) {
        vmView->setSuspendKeyboardCapture(active);
        if (!active)
            vmView->setFocus();
    });
    HelperEventFilter filter([] {}, [] {});
    filter.setPopoverKeyHandler(manager.keyRouting());
    filter.setPopoverMouseHandler(manager.mouseRouting());
    testing::ApplicationRouting routing(filter);

    QStringList trace;
    auto files = std::make_shared<FilesQuestion>(QStringLiteral("files"), trace, manager,
                                                 PopoverDismissBehavior::requiresExplicitAction, true, false);
    manager.show(files);
    // Focus starts on the question's button, so that finding it on the VM view later proves the
    // idle hook moved it.
    files->findChild<QPushButton*>()->setFocus();
    ASSERT_FALSE(vmView->hasFocus());
    QTest::keyClick(window.windowHandle(), Qt::Key_A);
    EXPECT_FALSE(manager.isActive());
    EXPECT_TRUE(recorder.keys.empty());
    EXPECT_TRUE(vmView->hasFocus());
    // No close callback was given and the hook writes nothing here, so only an answer from the
    // content could have filled the trace.
    EXPECT_TRUE(trace.isEmpty()) << "closed without an answer";

    // The same content can be shown again once it has left. The event loop then has to turn once
    // before clicks are sent.
    manager.show(files);
    QTest::qWait(1);
    const QPoint inside = manager.presentedPopover()->geometry().center();
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, inside);
    EXPECT_TRUE(manager.isActive());
    // With no anchor the popover hangs under the window's top edge, so a point 30 pixels above the
    // bottom lies outside it.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(30, window.height() - 30));
    EXPECT_FALSE(manager.isActive());

    manager.show(files);
    QTest::keyClick(window.windowHandle(), Qt::Key_Return);
    EXPECT_EQ(trace, QStringList{QStringLiteral("enter files")});
    EXPECT_TRUE(recorder.keys.empty());
}

}  // namespace
}  // namespace pelko::helper
