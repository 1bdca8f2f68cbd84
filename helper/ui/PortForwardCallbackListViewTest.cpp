// The port-forward list editor: what typed ports it takes, what it says about the others and in
// which order, what it hands its owner, and how its rows and placeholder follow the owner's list.
#include "helper/ui/PortForwardCallbackListView.h"

#include "platform/widgets/RemoveButtonView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

namespace pelko::helper {
namespace {

using Ports = std::pair<std::uint16_t, std::uint16_t>;

// Builds an enabled forward with a random id; the tests compare ports, so the id may differ from
// run to run.
kit::PortForwardConfig forward(std::uint16_t hostPort, std::uint16_t guestPort) {
    return {QUuid::createUuid(), hostPort, guestPort, true};
}

// Plays the owner of the editor: it records what the two callbacks receive and answers adds with
// addAnswer. It doesn't feed a new list back by itself, so a test that wants the rows to change
// calls setForwards.
class EditorFixture {
public:
    explicit EditorFixture(std::vector<kit::PortForwardConfig> forwards = {})
        : view(
              std::move(forwards),
              [this](std::uint16_t host, std::uint16_t guest) {
                  added.emplace_back(host, guest);
                  return addAnswer;
              },
              [this](std::uint16_t host) { removed.push_back(host); }) {
        view.show();
        // Qt gives keyboard focus to a widget in the active window, so without this the hasFocus
        // checks would fail.
        QApplication::setActiveWindow(&view);
    }

    // The lookups here go by object name and give null when no child has that name, so renaming a
    // part in the editor's style means changing it here too.
    QLineEdit* hostField() const { return view.findChild<QLineEdit*>("portForwardHostPortField"); }
    QLineEdit* guestField() const { return view.findChild<QLineEdit*>("portForwardGuestPortField"); }
    QPushButton* addButton() const { return view.findChild<QPushButton*>("portForwardAddButton"); }
    QLabel* errorLine() const { return view.findChild<QLabel*>("portForwardError"); }
    QLabel* placeholder() const { return view.findChild<QLabel*>("portForwardPlaceholder"); }
    // Lists the rows that count as shown. findChildren returns hidden children as well, so they
    // are filtered out; isHidden looks at the row's own flag and doesn't depend on the window
    // being on screen.
    QList<QWidget*> rows() const {
        QList<QWidget*> shown;
        for (auto* row : view.findChildren<QWidget*>("portForwardRow"))
            if (!row->isHidden())
                shown.push_back(row);
        return shown;
    }
    int dividers() const {
        int count = 0;
        for (auto* divider : view.findChildren<QWidget*>("listDivider"))
            count += divider->isHidden() ? 0 : 1;
        return count;
    }

    void type(const QString& host, const QString& guest) {
        hostField()->setText(host);
        guestField()->setText(guest);
    }
    // Delivers the key press straight to the target, before returning, whether or not it has
    // focus; the checks can therefore follow at once.
    static void pressReturn(QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }

    // Nothing means the owner accepts the add; a text is the refusal the editor has to show.
    std::optional<QString> addAnswer;
    std::vector<Ports> added;
    std::vector<std::uint16_t> removed;
    // Declared last so that it is built after the members its callbacks write to and destroyed
    // before them.
    PortForwardCallbackListView view;
};

// One case of typed texts and their outcome: either passedOn holds the ports the owner should get,
// or message holds the error shown instead.
struct PortTextRow {
    const char* name;
    const char* host;
    const char* guest;
    std::optional<Ports> passedOn;
    std::optional<QString> message;
};

class PortTextTest : public ::testing::TestWithParam<PortTextRow> {};

// Submits through Return in the guest field rather than the button, because the button is disabled
// while a field is empty and cases such as EmptyHost would never be tried.
TEST_P(PortTextTest, TheHostPortIsJudgedFirst) {
    const auto& row = GetParam();
    EditorFixture editor;
    editor.type(row.host, row.guest);
    EditorFixture::pressReturn(editor.guestField());
    if (row.passedOn)
        EXPECT_EQ(editor.added, std::vector<Ports>{*row.passedOn});
    else
        EXPECT_TRUE(editor.added.empty());
    EXPECT_EQ(editor.view.errorMessage(), row.message);
    // The stored message and the visible line are checked apart, since the line must also
    // disappear when there is no message.
    EXPECT_EQ(editor.errorLine()->isVisibleTo(&editor.view), row.message.has_value());
    // A refused entry keeps its exact text, such as the blank in " 22", so the person can correct
    // it.
    if (row.message) {
        EXPECT_EQ(editor.errorLine()->text(), *row.message);
        EXPECT_EQ(editor.hostField()->text(), row.host);
        EXPECT_EQ(editor.guestField()->text(), row.guest);
    }
}

// The accepted range is 1 to 65535 in decimal: "+22" and "022" both give 22, while 0 and 65536
// fail. In BothWrong the guest port 65536 is bad too, yet the message names the host port, which
// shows the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortTextTest,
    ::testing::Values(PortTextRow{"PlainPorts", "8080", "80", Ports{8080, 80}, std::nullopt},
                      PortTextRow{"PlusSignAndLeadingZero", "+22", "022", Ports{22, 22}, std::nullopt},
                      PortTextRow{"LeadingZeros", "080", "0080", Ports{80, 80}, std::nullopt},
                      PortTextRow{"Highest", "65535", "1", Ports{65535, 1}, std::nullopt},
                      PortTextRow{"Zero", "0", "80", std::nullopt, "Invalid host port"},
                      PortTextRow{"TooLarge", "65536", "80", std::nullopt, "Invalid host port"},
                      PortTextRow{"LeadingBlank", " 22", "80", std::nullopt, "Invalid host port"},
                      PortTextRow{"EmptyHost", "", "80", std::nullopt, "Invalid host port"},
                      PortTextRow{"Negative", "-22", "80", std::nullopt, "Invalid host port"},
                      PortTextRow{"LettersInGuest", "8080", "abc", std::nullopt, "Invalid guest port"},
                      PortTextRow{"ZeroGuest", "8080", "0", std::nullopt, "Invalid guest port"},
                      PortTextRow{"EmptyGuest", "8080", "", std::nullopt, "Invalid guest port"},
                      PortTextRow{"BothWrong", "abc", "65536", std::nullopt, "Invalid host port"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortForwardCallbackListView, ASuccessfulAddEmptiesTheFieldsAndFocusesTheHostField) {
    EditorFixture editor;
    editor.type("8080", "80");
    // Focus starts in the guest field so that the last check proves the add moved it, rather than
    // finding it where it already was.
    editor.guestField()->setFocus();
    editor.addButton()->click();
    EXPECT_EQ(editor.added, (std::vector<Ports>{{8080, 80}}));
    EXPECT_TRUE(editor.hostField()->text().isEmpty());
    EXPECT_TRUE(editor.guestField()->text().isEmpty());
    EXPECT_FALSE(editor.view.errorMessage());
    EXPECT_TRUE(editor.hostField()->hasFocus());
}

// An owner's refusal must be treated like a typing error: the text is shown and both fields
// survive. The second add succeeds because addAnswer was reset, not because the port changed, and
// that success clears the line.
TEST(PortForwardCallbackListView, AnErrorFromTheOwnerKeepsTheFieldsUntilTheNextSuccess) {
    EditorFixture editor;
    editor.addAnswer = "Failed to bind socket: errno 98";
    editor.type("8080", "80");
    editor.addButton()->click();
    EXPECT_EQ(editor.errorLine()->text(), "Failed to bind socket: errno 98");
    EXPECT_EQ(editor.hostField()->text(), "8080");
    EXPECT_EQ(editor.guestField()->text(), "80");

    editor.addAnswer.reset();
    editor.type("8081", "80");
    editor.addButton()->click();
    EXPECT_FALSE(editor.view.errorMessage());
    EXPECT_FALSE(editor.errorLine()->isVisibleTo(&editor.view));
}

TEST(PortForwardCallbackListView, ReturnInTheHostFieldOnlyMovesOnAndReturnInTheGuestFieldAdds) {
    EditorFixture editor;
    // The host text is invalid on purpose: moving on with Return must not judge it yet, so no
    // message may appear.
    editor.type("abc", "");
    editor.hostField()->setFocus();
    EditorFixture::pressReturn(editor.hostField());
    EXPECT_TRUE(editor.guestField()->hasFocus());
    EXPECT_FALSE(editor.view.errorMessage());

    // The "Add" button is disabled with a field empty, but Return still tries.
    editor.type("", "80");
    EXPECT_FALSE(editor.addButton()->isEnabled());
    EditorFixture::pressReturn(editor.guestField());
    EXPECT_EQ(editor.view.errorMessage(), "Invalid host port");
    EXPECT_TRUE(editor.added.empty());
}

// The button looks at whether both fields have text, first with none, then with one, then with two
// filled.
TEST(PortForwardCallbackListView, TheAddButtonWaitsForBothFields) {
    EditorFixture editor;
    EXPECT_FALSE(editor.addButton()->isEnabled());
    editor.type("1", "");
    EXPECT_FALSE(editor.addButton()->isEnabled());
    editor.type("1", "2");
    EXPECT_TRUE(editor.addButton()->isEnabled());
}

// The placeholder needs two conditions at once, no rows and no typed text, so each is broken in
// turn: first by a digit in the guest field, then, with the fields empty again, by a forward in
// the list.
TEST(PortForwardCallbackListView, ThePlaceholderShowsForAnEmptyListWithEmptyFields) {
    EditorFixture editor;
    EXPECT_TRUE(editor.placeholder()->isVisibleTo(&editor.view));
    EXPECT_EQ(editor.placeholder()->text(), "No port forwards");
    editor.guestField()->setText("8");
    EXPECT_FALSE(editor.placeholder()->isVisibleTo(&editor.view));
    editor.guestField()->clear();
    EXPECT_TRUE(editor.placeholder()->isVisibleTo(&editor.view));
    editor.view.setForwards({forward(22, 22)});
    EXPECT_FALSE(editor.placeholder()->isVisibleTo(&editor.view));
}

// Typing the first digit hides the placeholder; the fields stay where the pointer left them, so
// a click aimed at the guest field after typing the host port still lands in it.
TEST(PortForwardCallbackListView, TheFieldsNeverMoveWhileAPersonTypes) {
    EditorFixture editor;
    // A fixed size and a round of events settle the first layout, so that later differences can
    // come from typing alone.
    editor.view.resize(380, 300);
    QApplication::processEvents();
    const auto placeOf = [&](QWidget* field) {
        // A layout change is otherwise applied later, through an event; activating it first makes
        // the measured position current.
        editor.view.layout()->activate();
        return field->mapTo(&editor.view, QPoint(0, 0));
    };
    const QPoint guestBefore = placeOf(editor.guestField());
    const QPoint hostBefore = placeOf(editor.hostField());
    editor.hostField()->setText("8");
    // Stops here if the placeholder is still shown, since unmoved fields would then prove nothing.
    ASSERT_FALSE(editor.placeholder()->isVisibleTo(&editor.view));
    EXPECT_EQ(placeOf(editor.guestField()), guestBefore);
    EXPECT_EQ(placeOf(editor.hostField()), hostBefore);
    editor.hostField()->clear();
    EXPECT_EQ(placeOf(editor.guestField()), guestBefore);
}

TEST(PortForwardCallbackListView, RowsFollowTheOwnersListWithDividersBetweenThem) {
    EditorFixture editor({forward(8080, 80), forward(2222, 22), forward(5432, 5432)});
    const auto rows = editor.rows();
    // Must stop the test on failure, because rows[1] is read below.
    ASSERT_EQ(rows.size(), 3);
    QStringList texts;
    // Labels without text are skipped, leaving the two address texts in the order they were
    // created.
    for (auto* label : rows[1]->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    EXPECT_EQ(texts, (QStringList{"localhost:2222", "guest:22"}));
    // Two between the rows and one above the form.
    EXPECT_EQ(editor.dividers(), 3);

    // The click reports host port 2222 to the owner, and the row itself stays.
    rows[1]->findChild<platform::RemoveButtonView*>("portForwardRemoveButton")->click();
    EXPECT_EQ(editor.removed, std::vector<std::uint16_t>{2222});
    EXPECT_EQ(editor.rows().size(), 3);  // until the owner hands in a new list

    // With one row there is no divider between rows, so the one above the form is what remains.
    editor.view.setForwards({forward(8080, 80)});
    EXPECT_EQ(editor.rows().size(), 1);
    EXPECT_EQ(editor.dividers(), 1);
}

}  // namespace
}  // namespace pelko::helper
