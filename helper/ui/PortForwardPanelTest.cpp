// The "Port Forwards" sheet: a window-modal sheet of its fixed size on its parent, adds and
// removes reaching its delegate, the controller's error under the list, the refusal of a host
// port already forwarded, and Cancel, Done, Escape and Return.
#include "helper/ui/PortForwardPanel.h"

#include "platform/testing/MainLoop.h"
#include "platform/widgets/RemoveButtonView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

namespace pelko::helper {
namespace {

using pelko::testing::runMainLoopUntil;
using Ports = std::pair<std::uint16_t, std::uint16_t>;

// Builds an enabled entry. `automatic` marks it as auto-mapped, which the sheet is expected to
// list and remove just like a manual one.
PortForwardEntry entry(std::uint16_t hostPort, std::uint16_t guestPort, bool automatic = false) {
    PortForwardEntry result;
    result.hostPort = hostPort;
    result.guestPort = guestPort;
    result.enabled = true;
    result.isAutoMapped = automatic;
    return result;
}

// The fixture is itself the panel's delegate, so reported adds and removes land in `added` and
// `removed`. Members are destroyed in reverse order: m_panel goes before m_window, the sheet's
// parent.
class PortForwardPanelTest : public ::testing::Test, public PortForwardPanelDelegate {
protected:
    void SetUp() override {
        m_window.resize(1024, 768);
        m_window.show();
        m_panel.setDelegate(this);
        // Set before show(), so the sheet opens with two rows: host 8080 is manual, host 5353
        // automatic.
        m_panel.setEntries({entry(8080, 80), entry(5353, 53, true)});
        m_panel.show(&m_window);
        // A widget gets the keyboard focus only in the active window, and one test focuses a port
        // field.
        QApplication::setActiveWindow(sheet());
    }

    void portForwardPanelDidAddForward(PortForwardPanel&, std::uint16_t host, std::uint16_t guest) override {
        added.emplace_back(host, guest);
    }
    void portForwardPanelDidRemoveForward(PortForwardPanel&, std::uint16_t host) override {
        removed.push_back(host);
    }

    // Null once the panel has no sheet window, as qobject_cast passes null through.
    QDialog* sheet() const { return qobject_cast<QDialog*>(m_panel.sheetWindow()); }
    template <typename T>
    T* find(const char* name) const {
        // Looks the child up anew on each call, so it follows the panel from a closed sheet to the
        // next one.
        return sheet() ? sheet()->findChild<T*>(name) : nullptr;
    }
    void type(const QString& host, const QString& guest) const {
        find<QLineEdit>("portForwardHostPortField")->setText(host);
        find<QLineEdit>("portForwardGuestPortField")->setText(guest);
    }
    // Delivers the key synchronously, without the window system. A key the target ignores still
    // travels up to its parents, which is how Return in a field could reach the dialog's default
    // button.
    static void press(QWidget* target, int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    int shownRows() const {
        int count = 0;
        for (auto* row : sheet()->findChildren<QWidget*>("portForwardRow"))
            count += row->isHidden() ? 0 : 1;
        return count;
    }
    // Keeps the main loop running until the panel lets go of its sheet, as closing need not finish
    // within the click or key press that started it.
    bool sheetGone() {
        return runMainLoopUntil([&] { return !m_panel.sheetWindow(); });
    }

    std::vector<Ports> added;
    std::vector<std::uint16_t> removed;
    QMainWindow m_window;
    PortForwardPanel m_panel;
};

TEST_F(PortForwardPanelTest, OpensAsAWindowModalSheetOfItsSize) {
    ASSERT_TRUE(sheet());
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_EQ(sheet()->windowTitle(), "Port Forwards");
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet()->parentWidget(), &m_window);
    EXPECT_EQ(sheet()->size(), QSize(380, 300));
    // 340 is the minimumContentWidth of the content view, which fits into the sheet's 380.
    EXPECT_GE(sheet()->minimumSizeHint().width(), 340);
    // Automatic forwards are listed like manual ones.
    EXPECT_EQ(shownRows(), 2);
}

TEST_F(PortForwardPanelTest, AddsAndRemovesGoToTheDelegateAndShowWhenTheListComesBack) {
    type("2222", "22");
    find<QPushButton>("portForwardAddButton")->click();
    EXPECT_EQ(added, (std::vector<Ports>{{2222, 22}}));
    EXPECT_TRUE(find<QLineEdit>("portForwardHostPortField")->text().isEmpty());
    // Still two rows: the recorded add put nothing in the list, and the third row has to wait for
    // setEntries().
    EXPECT_EQ(shownRows(), 2);
    m_panel.setEntries({entry(8080, 80), entry(5353, 53, true), entry(2222, 22)});
    EXPECT_EQ(shownRows(), 3);

    // An automatic forward is removed, not blocked.
    sheet()->findChildren<platform::RemoveButtonView*>("portForwardRemoveButton").at(1)->click();
    // Button 1 belongs to the second entry, 5353 to 53, and the report carries its host port.
    EXPECT_EQ(removed, std::vector<std::uint16_t>{5353});
}

TEST_F(PortForwardPanelTest, AHostPortAlreadyForwardedIsRefusedAndTheFieldsKeepWhatWasTyped) {
    // 5353 is taken by the automatic entry, and the guest port differs from its 53, so a clash of
    // host ports alone is enough to refuse the add.
    type("5353", "5300");
    find<QPushButton>("portForwardAddButton")->click();
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(find<QLabel>("portForwardError")->text(), "Host port 5353 is already forwarded.");
    EXPECT_EQ(find<QLineEdit>("portForwardHostPortField")->text(), "5353");
    EXPECT_EQ(find<QLineEdit>("portForwardGuestPortField")->text(), "5300");
}

TEST_F(PortForwardPanelTest, TheControllersErrorShowsUnderTheListUntilTheNextValidAdd) {
    auto* error = find<QLabel>("portForwardPanelError");
    type("8081", "80");
    find<QPushButton>("portForwardAddButton")->click();
    m_panel.setExternalError("Failed to bind socket: errno 98");
    // isVisibleTo() leaves out whether the sheet itself is on screen and tests just the label's
    // own state.
    EXPECT_TRUE(error->isVisibleTo(sheet()));
    EXPECT_EQ(error->text(), "Failed to bind socket: errno 98");
    EXPECT_TRUE(find<QLineEdit>("portForwardHostPortField")->text().isEmpty());

    // An invalid port leaves it; the next add that passes the checks clears it first.
    type("0", "80");
    // Host port 0 is turned down before the view's add callback runs, and that callback is what
    // clears the controller's error.
    find<QPushButton>("portForwardAddButton")->click();
    EXPECT_TRUE(error->isVisibleTo(sheet()));
    type("8082", "80");
    find<QPushButton>("portForwardAddButton")->click();
    EXPECT_FALSE(error->isVisibleTo(sheet()));
    // 8081 and 8082 got through, the try with 0 did not.
    EXPECT_EQ(added.size(), 2u);
}

TEST_F(PortForwardPanelTest, ReturnInAPortFieldAddsAndNeverClosesTheSheet) {
    type("2222", "22");
    find<QLineEdit>("portForwardGuestPortField")->setFocus();
    press(find<QLineEdit>("portForwardGuestPortField"), Qt::Key_Return);
    EXPECT_EQ(added, (std::vector<Ports>{{2222, 22}}));
    // A close begun by the key press might need pending events to finish, so they run before the
    // sheet is checked.
    QApplication::processEvents();
    ASSERT_TRUE(sheet());
    EXPECT_TRUE(sheet()->isVisible());
}

class PortForwardPanelClosingTest : public PortForwardPanelTest,
                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(PortForwardPanelClosingTest, EndsTheSheetAndLaterListsAreOnlyKept) {
    // A std::string, because == on two const char* would compare addresses and not text.
    const std::string way = GetParam();
    type("2222", "22");
    find<QPushButton>("portForwardAddButton")->click();
    // Becomes null if the dialog is deleted, so the wait below can accept a deleted dialog as well
    // as a hidden one.
    QPointer<QDialog> shown = sheet();
    // The last branch sends Return to the dialog itself, where it clicks the default button, Done.
    // In a port field the same key adds a forward.
    if (way == "Cancel")
        find<QPushButton>("portForwardPanelCancel")->click();
    else if (way == "Done")
        find<QPushButton>("portForwardPanelDone")->click();
    else if (way == "Escape")
        press(sheet(), Qt::Key_Escape);
    else
        press(sheet(), Qt::Key_Return);
    EXPECT_TRUE(sheetGone());
    EXPECT_TRUE(runMainLoopUntil([&] { return !shown || shown->isHidden(); }));
    // Closing undoes nothing.
    EXPECT_EQ(added, (std::vector<Ports>{{2222, 22}}));

    // With the sheet gone, neither a new list nor an error may open it again.
    m_panel.setEntries({entry(1, 1)});
    m_panel.setExternalError("late");
    EXPECT_FALSE(m_panel.sheetWindow());
}

// The values double as test name suffixes, which GoogleTest wants unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ways, PortForwardPanelClosingTest,
                         ::testing::Values("Cancel", "Done", "Escape", "Return"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(PortForwardPanelTest, ANewSheetReplacesTheOpenOne) {
    QPointer<QDialog> first = sheet();
    // No events run between close() and show(), so the old dialog may still be on its way out when
    // the new one opens.
    m_panel.close();
    m_panel.show(&m_window);
    EXPECT_TRUE(runMainLoopUntil([&] { return !first || first->isHidden(); }));
    EXPECT_NE(sheet(), first.data());
    ASSERT_TRUE(sheet());
    EXPECT_TRUE(sheet()->isVisible());
}

}  // namespace
}  // namespace pelko::helper
