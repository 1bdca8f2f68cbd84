// The port-forward editor: which typed pairs it adds and what it says about the others, how the
// owner's list follows its adds and removes, and how the placeholder, buttons and focus behave.
#include "app/library/PortForwardListView.h"

#include "platform/widgets/RemoveButtonView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::app {
namespace {

using Ports = std::pair<std::uint16_t, std::uint16_t>;

// Each call creates a new id, so two forwards with equal ports are still told apart by the editor.
kit::PortForwardConfig forward(std::uint16_t hostPort, std::uint16_t guestPort, bool enabled = true) {
    return {QUuid::createUuid(), hostPort, guestPort, enabled};
}

// Leaves out the ids, which are random for added forwards, and the enabled flags, so that a list
// can be compared with plain pairs in order.
std::vector<Ports> portsOf(const std::vector<kit::PortForwardConfig>& forwards) {
    std::vector<Ports> ports;
    for (const auto& forward : forwards)
        ports.emplace_back(forward.hostPort, forward.guestPort);
    return ports;
}

// The editor in a dialog with a default button, as the edit sheet holds it.
struct Editor {
    explicit Editor(std::vector<kit::PortForwardConfig> start = {}) : forwards(std::move(start)) {
        auto* layout = new QVBoxLayout(&dialog);
        view = new PortForwardListView(forwards, &dialog);
        layout->addWidget(view);
        save = new QPushButton("Save", &dialog);
        // Return in a dialog presses its default button unless the focused widget takes the key.
        // The counter below shows whether that happened.
        save->setDefault(true);
        layout->addWidget(save);
        QObject::connect(save, &QPushButton::clicked, [this] { ++savePresses; });
        dialog.show();
        // A widget gets keyboard focus only in the active window, and several tests check
        // hasFocus.
        QApplication::setActiveWindow(&dialog);
    }

    QLineEdit* hostField() const { return view->findChild<QLineEdit*>("portForward.hostPortField"); }
    QLineEdit* guestField() const { return view->findChild<QLineEdit*>("portForward.guestPortField"); }
    QPushButton* addButton() const { return view->findChild<QPushButton*>("portForward.addButton"); }
    QPushButton* cancelButton() const { return view->findChild<QPushButton*>("portForward.cancelButton"); }
    QLabel* errorLine() const { return view->findChild<QLabel*>("portForward.errorMessage"); }
    // Visibility is asked relative to the view, so the answer does not depend on whether the
    // dialog itself is on screen.
    bool placeholderShown() const {
        return view->findChild<QLabel*>("portForward.noForwardsPlaceholder")->isVisibleTo(view);
    }
    QList<QWidget*> rows() const {
        QList<QWidget*> shown;
        // findChildren also returns hidden widgets, so rows that are not shown have to be filtered
        // out.
        for (auto* row : view->findChildren<QWidget*>("portForwardRow"))
            if (row->isVisibleTo(view))
                shown.push_back(row);
        return shown;
    }
    int dividers() const {
        int count = 0;
        for (auto* divider : view->findChildren<QWidget*>("listDivider"))
            count += divider->isVisibleTo(view) ? 1 : 0;
        return count;
    }
    // Sets the texts directly, host first, and leaves the focus where it was; nothing is added
    // until a button or Return is used.
    void type(const QString& host, const QString& guest) {
        hostField()->setText(host);
        guestField()->setText(guest);
    }
    // As the keyboard delivers it: the override a shortcut or default button could take, then the press.
    static void pressReturn(QWidget* target) {
        // sendEvent delivers to the target whatever has the focus, so the focus is set first to
        // match real typing. Delivery is synchronous, which lets a test check the outcome right
        // after the call.
        target->setFocus();
        QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &override);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }

    // Declared before the dialog, which deletes the view as its child, so the list outlives the
    // reference the view holds.
    std::vector<kit::PortForwardConfig> forwards;
    QDialog dialog;
    PortForwardListView* view;
    QPushButton* save;
    int savePresses = 0;
};

// One attempt to add a pair: the texts typed into the two fields and the message expected for
// them.
struct AddRow {
    // Used as the suffix of the test's name, so it must be unique among the rows and consist of
    // letters, digits or underscores.
    const char* name;
    const char* host;
    const char* guest;
    std::optional<QString> message;  // none: the pair is added
};

class AddingAForward : public ::testing::TestWithParam<AddRow> {};

// The list already holds 8080 → 80 (disabled) and 3000 → 3000.
TEST_P(AddingAForward, AddsOrSaysWhyNot) {
    const auto& row = GetParam();
    Editor editor({forward(8080, 80, false), forward(3000, 3000)});
    // A copy taken before the attempt, to show that a refused pair leaves the whole list as it
    // was.
    const auto before = editor.forwards;
    editor.type(row.host, row.guest);
    editor.addButton()->click();
    // One comparison covers both outcomes, as two empty optionals are equal.
    EXPECT_EQ(editor.view->errorMessage(), row.message);
    if (row.message) {
        EXPECT_EQ(editor.forwards, before);
        EXPECT_TRUE(editor.errorLine()->isVisibleTo(editor.view));
        EXPECT_EQ(editor.errorLine()->text(), *row.message);
        // A refused pair stays in the fields as typed, so that it can be corrected.
        EXPECT_EQ(editor.hostField()->text(), row.host);
        EXPECT_EQ(editor.guestField()->text(), row.guest);
    } else {
        // Two forwards to start with and one added. The added one is expected last, which is why
        // the checks below look at back().
        ASSERT_EQ(editor.forwards.size(), 3u);
        EXPECT_TRUE(editor.forwards.back().enabled);
        EXPECT_FALSE(editor.forwards.back().id.isNull());
        EXPECT_FALSE(editor.errorLine()->isVisibleTo(editor.view));
    }
}

// Ports are compared as numbers, not as texts: "+03000" is 3000 and collides with the listed
// forward, while "+080" is 80 and does not. 65535 is the largest 16-bit port and 65536 the first
// beyond it. With both fields invalid the host port is the one reported, and a guest port of 3000
// may repeat.
INSTANTIATE_TEST_SUITE_P(
    Rows, AddingAForward,
    ::testing::Values(AddRow{"Plain", "9000", "90", std::nullopt},
                      AddRow{"PlusAndLeadingZeros", "+080", "0080", std::nullopt},
                      AddRow{"Highest", "65535", "1", std::nullopt},
                      AddRow{"AGuestPortAlreadyListed", "4000", "3000", std::nullopt},
                      AddRow{"HostZero", "0", "80", "Invalid host port"},
                      AddRow{"HostTooLarge", "65536", "80", "Invalid host port"},
                      AddRow{"HostLeadingSpace", " 9000", "80", "Invalid host port"},
                      AddRow{"BothInvalid", "abc", "-1", "Invalid host port"},
                      AddRow{"ListedHostButInvalidGuest", "8080", "x", "Invalid guest port"},
                      AddRow{"GuestTooLarge", "9000", "70000", "Invalid guest port"},
                      AddRow{"HostOfADisabledForward", "8080", "81", "Host port 8080 already in use"},
                      AddRow{"HostWithLeadingZerosAlreadyListed", "+03000", "1",
                             "Host port 3000 already in use"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortForwardListViewTest, ASuccessfulAddAppendsEnabledAndLeavesEmptyFieldsWithTheFocusOnTheHostField) {
    Editor editor({forward(22, 22)});
    editor.type("+080", "0080");
    // The focus starts on the guest field, so finding it on the host field afterwards proves that
    // the add moved it.
    editor.guestField()->setFocus();
    editor.addButton()->click();
    // The signs and leading zeros are gone: "+080" and "0080" are both stored as 80.
    EXPECT_EQ(portsOf(editor.forwards), (std::vector<Ports>{{22, 22}, {80, 80}}));
    EXPECT_TRUE(editor.hostField()->text().isEmpty());
    EXPECT_TRUE(editor.guestField()->text().isEmpty());
    EXPECT_FALSE(editor.view->errorMessage());
    EXPECT_TRUE(editor.hostField()->hasFocus());
    ASSERT_EQ(editor.rows().size(), 2);
    // The new forward has the last row, and the last label in a row shows the guest side.
    EXPECT_EQ(editor.rows().back()->findChildren<QLabel*>().back()->text(), "guest:80");
}

TEST(PortForwardListViewTest, ReturnMovesOnFromTheHostFieldAndAddsFromTheGuestFieldButNeverSaves) {
    Editor editor;
    // The host text is invalid on purpose: Return there only moves the focus and checks nothing,
    // so no message may appear.
    editor.type("abc", "");
    Editor::pressReturn(editor.hostField());
    EXPECT_TRUE(editor.guestField()->hasFocus());
    EXPECT_FALSE(editor.view->errorMessage());

    // "Add" is disabled with the host field empty; Return still tries.
    editor.type("", "80");
    EXPECT_FALSE(editor.addButton()->isEnabled());
    Editor::pressReturn(editor.guestField());
    // The attempt from the guest field runs the same checks as the button, and the empty host
    // field fails first.
    EXPECT_EQ(editor.view->errorMessage(), "Invalid host port");

    editor.type("8080", "80");
    Editor::pressReturn(editor.guestField());
    EXPECT_EQ(portsOf(editor.forwards), (std::vector<Ports>{{8080, 80}}));
    // Return was pressed three times, for a move, a refusal and an add, and none of them reached
    // the default button.
    EXPECT_EQ(editor.savePresses, 0);
}

TEST(PortForwardListViewTest, ThePlaceholderGoesAsSoonAsEitherFieldHoldsText) {
    Editor editor;
    EXPECT_TRUE(editor.placeholderShown());
    // Each field is filled while the other is empty, to show that either one is enough to hide the
    // placeholder.
    editor.type("", "8");
    EXPECT_FALSE(editor.placeholderShown());
    editor.type("8", "");
    EXPECT_FALSE(editor.placeholderShown());
    editor.type("", "");
    EXPECT_TRUE(editor.placeholderShown());
}

TEST(PortForwardListViewTest, CancelStaysEnabledForAMessageAfterTheTextsAreDeletedAndClearsIt) {
    Editor editor;
    EXPECT_FALSE(editor.cancelButton()->isEnabled());
    EXPECT_FALSE(editor.addButton()->isEnabled());
    // Port 0 is refused, which leaves a message for the steps below.
    editor.type("0", "1");
    editor.addButton()->click();
    editor.type("", "");
    EXPECT_FALSE(editor.addButton()->isEnabled());
    // Both fields are empty by now, so the message alone keeps "Cancel" enabled.
    EXPECT_TRUE(editor.cancelButton()->isEnabled());
    // Typing leaves the message until the next attempt.
    EXPECT_EQ(editor.view->errorMessage(), "Invalid host port");

    editor.cancelButton()->click();
    EXPECT_FALSE(editor.view->errorMessage());
    EXPECT_FALSE(editor.errorLine()->isVisibleTo(editor.view));
    // With neither text nor message left there is nothing to cancel, as at the start.
    EXPECT_FALSE(editor.cancelButton()->isEnabled());
}

TEST(PortForwardListViewTest,
     RemovingTakesTheForwardOutOfTheOwnersListAndTheLastOneBringsBackThePlaceholder) {
    Editor editor({forward(8080, 80), forward(2222, 22), forward(5432, 5432)});
    ASSERT_EQ(editor.rows().size(), 3);
    // Two between the rows and one above the input row.
    EXPECT_EQ(editor.dividers(), 3);
    EXPECT_FALSE(editor.placeholderShown());

    // Rows follow the order of the list, so row 1 is 2222 → 22; its neighbours must stay, in their
    // order.
    editor.rows()[1]->findChild<platform::RemoveButtonView*>()->click();
    EXPECT_EQ(portsOf(editor.forwards), (std::vector<Ports>{{8080, 80}, {5432, 5432}}));
    EXPECT_EQ(editor.rows().size(), 2);
    // One divider between the two rows and one above the input row.
    EXPECT_EQ(editor.dividers(), 2);

    // The rows are looked up again for each click because a removal shows the list anew: row 0 is
    // 8080 first and 5432 after that.
    editor.rows()[0]->findChild<platform::RemoveButtonView*>()->click();
    editor.rows()[0]->findChild<platform::RemoveButtonView*>()->click();
    EXPECT_TRUE(editor.forwards.empty());
    EXPECT_TRUE(editor.rows().isEmpty());
    // With no rows the divider above the input row goes too.
    EXPECT_EQ(editor.dividers(), 0);
    EXPECT_TRUE(editor.placeholderShown());
}

TEST(PortForwardListViewTest, AListTheOwnerReplacedIsShown) {
    Editor editor;
    // The assignment changes the contents of the list the view refers to but tells the view
    // nothing, so valueReplaced has to follow.
    editor.forwards = {forward(1, 2), forward(3, 4, false)};
    editor.view->valueReplaced();
    ASSERT_EQ(editor.rows().size(), 2);
    // The first label in a row shows the host side. This forward is disabled, and it still gets a
    // row.
    EXPECT_EQ(editor.rows()[1]->findChildren<QLabel*>().front()->text(), "localhost:3");
    EXPECT_FALSE(editor.placeholderShown());
}

}  // namespace
}  // namespace pelko::app
