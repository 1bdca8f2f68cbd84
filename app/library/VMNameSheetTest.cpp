/*
 * Exercises the name sheet with work supplied by each test, from the enabling of its buttons to
 * the alerts and the closing. Most tests show the form on its own and count calls of its close
 * callback in m_closed. The last one goes through VMNameSheet::present, because Return, Escape and
 * closing the window depend on the dialog around the form. The work runs on another thread, so its
 * results are awaited by running the main loop with a time limit.
 */
#include "app/library/VMNameSheet.h"

#include "app/library/LibraryTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

// A sheet whose work answers as told and records the name it was given.
class NameSheetTest : public ::testing::Test {
protected:
    // Opening again replaces the sheet held before, so a test can go through several cases, each
    // with a new form. m_closed and m_names are not reset and carry on from one case to the next.
    VMNameSheet& open(VMNameSheet::Work answer = [](const QString&) { return std::nullopt; }) {
        auto work = [this, answer](const QString& name) {
            {
                // The name is added on the worker and read by names on the main thread, so both
                // take the lock. It is released before answer runs.
                std::lock_guard lock(m_mutex);
                m_names.push_back(name);
            }
            return answer(name);
        };
        m_sheet = std::make_unique<VMNameSheet>(texts(), work, [this] { ++m_closed; });
        m_sheet->show();
        return *m_sheet;
    }
    static VMNameSheet::Texts texts() {
        return {"sheet", "Do \"Dev\"", "Name", "A note.", "Do", "Unable to Do", "Done Without Some Files"};
    }
    QLineEdit* field() { return m_sheet->findChild<QLineEdit*>("sheet.nameField"); }
    QPushButton* button(const char* name) { return m_sheet->findChild<QPushButton*>(name); }
    QStringList names() {
        std::lock_guard lock(m_mutex);
        return m_names;
    }
    // Gives null when no failure alert turns up in 30 seconds, so callers assert on the pointer
    // before they use it. It looks for the failure alert only, not the one for a copy that lacks
    // files.
    QMessageBox* waitForAlert() {
        QMessageBox* alert = nullptr;
        pelko::testing::runMainLoopUntil(
            [&] { return (alert = m_sheet->findChild<QMessageBox*>("sheet.errorAlert")) != nullptr; }, 30s);
        return alert;
    }

    std::unique_ptr<VMNameSheet> m_sheet;
    int m_closed = 0;
    std::mutex m_mutex;
    QStringList m_names;
};

// The blank cases cover both halves of the trimming rule: the tab is a control character in
// Unicode, while the no-break space and the em space belong to the space separators.
TEST_F(NameSheetTest, ConfirmWaitsForANameThatIsNotBlank) {
    struct Case {
        const char* what;
        QString text;
        bool enabled;
    } cases[] = {
        {"empty", "", false},
        {"spaces", "   ", false},
        {"tab, no-break and em spaces", QString::fromUtf8("\t\u00a0\u2003"), false},
        {"a name", "a", true},
        {"a name inside spaces", " a ", true},
    };
    open();
    for (const auto& c : cases) {
        field()->setText(c.text);
        EXPECT_EQ(button("sheet.confirmButton")->isEnabled(), c.enabled) << c.what;
    }
}

// Surrounding blanks are dropped but the space inside "macOS Sonoma" stays.
TEST_F(NameSheetTest, TheWorkGetsTheTrimmedNameAndTheSheetClosesAfterIt) {
    open();
    field()->setText(QString::fromUtf8(" \tmacOS Sonoma\u00a0 "));
    button("sheet.confirmButton")->click();
    // Busy until the result is back on the main thread; the name stays editable.
    EXPECT_TRUE(m_sheet->isWorking());
    EXPECT_FALSE(button("sheet.confirmButton")->isEnabled());
    EXPECT_FALSE(button("sheet.cancelButton")->isEnabled());
    EXPECT_TRUE(field()->isEnabled());
    // The button is disabled by now, so this click must do nothing. The single entry in names
    // further down proves that the work ran once.
    button("sheet.confirmButton")->click();
    // finished is queued to the main thread, so the sheet cannot close until the loop runs here.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return m_closed == 1; }, 30s));
    EXPECT_EQ(names(), QStringList{"macOS Sonoma"});
    EXPECT_FALSE(m_sheet->isWorking());
}

// Covers three ways to fail: a returned text, a returned empty text, which must be replaced by the
// general message, and an exception, whose what() becomes the message.
TEST_F(NameSheetTest, AFailureShowsItsTextAndKeepsTheSheetAndTheTypedName) {
    struct Case {
        const char* what;
        VMNameSheet::Work work;
        QString message;
    } cases[] = {
        {"refused",
         [](const QString&) { return std::optional<QString>("A VM named 'Copy' already exists."); },
         "A VM named 'Copy' already exists."},
        {"no text", [](const QString&) { return std::optional<QString>(QString()); },
         "An unknown error occurred."},
        {"thrown", [](const QString&) -> std::optional<QString> { throw std::runtime_error("Disk full."); },
         "Disk full."},
    };
    for (const auto& c : cases) {
        open(c.work);
        // The blanks are there on purpose: the work gets "Copy", yet the field must still hold the
        // untrimmed text after the failure.
        field()->setText("  Copy ");
        button("sheet.confirmButton")->click();
        QMessageBox* alert = waitForAlert();
        ASSERT_NE(alert, nullptr) << c.what;
        EXPECT_TRUE(testing::showsTitleAndMessage(alert, "Unable to Do", c.message)) << c.what;
        ASSERT_EQ(alert->buttons().size(), 1);
        EXPECT_EQ(alert->buttons().front()->text(), "OK");
        EXPECT_EQ(m_closed, 0) << c.what;
        EXPECT_EQ(field()->text(), "  Copy ") << c.what;
        EXPECT_TRUE(button("sheet.confirmButton")->isEnabled()) << c.what;
        EXPECT_TRUE(button("sheet.cancelButton")->isEnabled()) << c.what;
        // Dismissing a failure alert must not close the sheet, unlike the alert for a copy that
        // lacks files, so m_closed is checked again afterwards.
        alert->buttons().front()->click();
        EXPECT_EQ(m_closed, 0) << c.what;
    }
}

// The same Escape key is tried twice: while work runs it must be ignored, and on an idle sheet it
// must close it. ended counts the closed callbacks of both sheets, so it goes from 0 to 1 and then
// to 2.
TEST_F(NameSheetTest, ReturnConfirmsAndOnlyTheWorkEndingClosesTheSheetMeanwhile) {
    QWidget window;
    window.show();
    int ended = 0;
    // The content is caught as make builds it, because present itself returns nothing.
    auto present = [&] {
        VMNameSheet* content = nullptr;
        VMNameSheet::present(
            [&](std::function<void()> close) {
                return content = new VMNameSheet(
                           texts(), [](const QString&) { return std::nullopt; }, std::move(close));
            },
            "Do", &window, [&] { ++ended; });
        return content;
    };
    VMNameSheet* content = present();
    auto* sheet = qobject_cast<QDialog*>(content->window());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->objectName(), "sheet.sheet");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    auto* name = content->findChild<QLineEdit*>("sheet.nameField");
    name->setText("Copy");
    // The key goes to the field, not the button: the dialog passes Return on to its default
    // button.
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(content->isWorking());
    QTest::keyClick(sheet, Qt::Key_Escape);
    // Closing the window directly is a second way out besides Escape, and it too must be refused
    // during the work.
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(ended, 0);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return ended == 1; }, 30s));

    // With no work running, Escape closes it.
    sheet = qobject_cast<QDialog*>(present()->window());
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace pelko::app
