// Alerts on the offscreen display these tests run on: with nobody to answer, each one is written
// to standard error and takes its default answer at once; with an answerer there, it is shown.
#include "helper/ui/AlertRunner.h"

#include "helper/ui/MessageBoxAnswererTestSupport.h"
#include "platform/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <map>
#include <string>

namespace pelko::helper {
namespace {

// One button to add to an alert. A row that leaves out the two flags sets neither a default nor an
// escape button, which lets defaultAnswer() fall through to its later steps.
struct AlertButton {
    const char* text;
    QMessageBox::ButtonRole role;
    bool isDefault = false;
    bool isEscape = false;
};

struct AlertRow {
    const char* name;
    std::vector<AlertButton> buttons;
    // The text of the button that run() is expected to return.
    const char* answer;
    // The buttons as the platform's layout orders them.
    const char* listed;
};

// The alert lines written while `log` lived.
std::vector<std::string> alertLines(const pelko::testing::LogCapture& log) {
    return log.linesStartingWith("PelkoVMHelper: Alert ", QtWarningMsg);
}

// Closes any alert that reaches the screen, and remembers that one did.
class ShownAlertCatcher {
public:
    ShownAlertCatcher() {
        // The timer can fire only while an event loop runs, and in these tests that means inside
        // the alert's exec(). So m_caught stays false when run() answers without showing the box.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                m_caught = true;
                // Ends exec(), so an alert shown by mistake fails the test instead of hanging it.
                box->reject();
            }
        });
        m_timer.start(10);
    }
    bool caught() const { return m_caught; }

private:
    QTimer m_timer;
    bool m_caught = false;
};

void addButtons(QMessageBox& alert, const std::vector<AlertButton>& buttons) {
    for (const auto& button : buttons) {
        QPushButton* added = alert.addButton(QString::fromUtf8(button.text), button.role);
        // The flags are applied after addButton(), since the alert accepts as default or escape
        // only a button it already holds.
        if (button.isDefault)
            alert.setDefaultButton(added);
        if (button.isEscape)
            alert.setEscapeButton(added);
    }
}

// Runs the same check on each AlertRow; the row's name becomes the test's suffix.
class AlertRunnerTest : public ::testing::TestWithParam<AlertRow> {};

TEST_P(AlertRunnerTest, WithNobodyToAnswerTheDefaultAnswerIsTakenAndWritten) {
    const auto& row = GetParam();
    // Precondition of the whole test: the display is offscreen and no attendant is counted. An
    // answerer left over from another test would make run() show the box instead.
    ASSERT_FALSE(AlertRunner::someoneCanAnswer());
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Title"), QStringLiteral("Title"));
    alert.setInformativeText(QStringLiteral("Why."));
    addButtons(alert, row.buttons);

    // The catcher and the log both have to exist before run(), or they would miss a shown box or
    // the written line.
    ShownAlertCatcher catcher;
    const pelko::testing::LogCapture log;
    QAbstractButton* answer = AlertRunner::run(alert);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->text(), QString::fromUtf8(row.answer));
    EXPECT_FALSE(catcher.caught());
    // Comparing the whole vector also proves that exactly one alert line was written. For the row
    // TheDefaultButton it ends in "[Boot Anyway, Quit], answered "Boot Anyway" with no one to
    // ask".
    EXPECT_EQ(alertLines(log),
              std::vector<std::string>{QStringLiteral("PelkoVMHelper: Alert \"Title\": Why. [%1], "
                                                      "answered \"%2\" with no one to ask")
                                           .arg(QString::fromUtf8(row.listed), QString::fromUtf8(row.answer))
                                           .toStdString()});
}

// The rows follow the order of choice in defaultAnswer(). TheDefaultButton has an escape button as
// well, so it shows that the default wins. In TheFirstAcceptingButton, Copy is passed over for its
// ActionRole and Share is taken for its YesRole. TheFirstButton has no accepting role at all, so
// the search ends without a match and the front button is returned.
INSTANTIATE_TEST_SUITE_P(
    Alerts, AlertRunnerTest,
    ::testing::Values(AlertRow{"OneButton", {{"OK", QMessageBox::AcceptRole}}, "OK", "OK"},
                      AlertRow{"TheDefaultButton",
                               {{"Boot Anyway", QMessageBox::AcceptRole, true},
                                {"Quit", QMessageBox::RejectRole, false, true}},
                               "Boot Anyway",
                               "Boot Anyway, Quit"},
                      AlertRow{"TheEscapeButtonWithoutADefault",
                               {{"Terminate", QMessageBox::DestructiveRole},
                                {"Cancel", QMessageBox::RejectRole, false, true}},
                               "Cancel",
                               "Cancel, Terminate"},
                      AlertRow{"TheFirstAcceptingButton",
                               {{"Copy", QMessageBox::ActionRole},
                                {"Share", QMessageBox::YesRole},
                                {"Cancel", QMessageBox::NoRole}},
                               "Share",
                               "Copy, Share, Cancel"},
                      AlertRow{"TheFirstButton",
                               {{"Copy", QMessageBox::ActionRole}, {"Move", QMessageBox::ActionRole}},
                               "Copy",
                               "Copy, Move"}),
    [](const auto& info) { return std::string(info.param.name); });

// The box has only its standard OK button, with no default set, so the answer comes from the
// single-button case.
TEST(AlertRunner, TextFromOutsideIsWrittenOnOneLineWithItsControlsEscaped) {
    QMessageBox alert(QMessageBox::Critical, QStringLiteral("VM Error"), QStringLiteral("VM Error"),
                      QMessageBox::Ok);
    // The two line feeds become one space, and the escape character becomes the four visible
    // characters \x1b; the rest of the sequence, "[2Jx", is plain text and stays.
    alert.setInformativeText(QStringLiteral("Cannot open \"/tmp/\x1b[2Jx\".\n\nTry again."));
    const pelko::testing::LogCapture log;
    AlertRunner::run(alert);
    EXPECT_EQ(alertLines(log),
              std::vector<std::string>{"PelkoVMHelper: Alert \"VM Error\": Cannot open "
                                       "\"/tmp/\\x1b[2Jx\". Try again. [OK], answered \"OK\" with "
                                       "no one to ask"});
}

TEST(AlertRunner, WithAnAnswererThereTheAlertIsShownAndItsAnswerTaken) {
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Title"), QStringLiteral("Title"));
    // The default differs from what the answerer clicks, so getting "Quit" proves that the answer
    // came from the click and not from defaultAnswer().
    addButtons(alert, {{"Boot Anyway", QMessageBox::AcceptRole, true}, {"Quit", QMessageBox::RejectRole}});
    std::optional<QString> answered;
    {
        // The inner block bounds the answerer's life: it counts as an attendant inside, and the
        // last check of the test expects it to be gone afterwards.
        testing::MessageBoxAnswerer answerer("Quit");
        EXPECT_TRUE(AlertRunner::someoneCanAnswer());
        const pelko::testing::LogCapture log;
        QAbstractButton* answer = AlertRunner::run(alert);
        ASSERT_TRUE(answerer.answered());
        ASSERT_NE(answer, nullptr);
        // Copied out so that it can be compared after the block.
        answered = answer->text();
        // A shown alert must not be written to the log as well.
        EXPECT_EQ(alertLines(log), std::vector<std::string>{});
    }
    EXPECT_EQ(answered, "Quit");
    EXPECT_FALSE(AlertRunner::someoneCanAnswer());
}

// An alert names bundles, folders and files that come from outside ("VM Error", "Shared Folder
// Not Found", "Share or Copy?"): what it shows reads as it is, never as markup.
TEST(AlertRunner, AShownAlertShowsItsTextsAsTheyRead) {
    // Both texts hold tags, so Qt's automatic detection would take them as rich text if the format
    // were not set.
    const QString name = QStringLiteral("<b>Work</b>.PelkoVM");
    const QString why =
        QStringLiteral("<i>The VM's disk</i> <img src=\"/tmp/x.png\"> is not a regular file.");
    QMessageBox alert(QMessageBox::Critical, QStringLiteral("VM Error"), name, QMessageBox::Ok);
    alert.setInformativeText(why);
    std::map<std::string, Qt::TextFormat> shown;
    // Its presence sends run() down the path that shows the box, the only one that sets the text
    // format.
    testing::MessageBoxAnswerer answerer("OK");
    // Queued now but run by the event loop inside exec(), so the labels are looked at after run()
    // has prepared the box and while it is up.
    QTimer::singleShot(0, &alert, [&] {
        for (const QLabel* label : alert.findChildren<QLabel*>())
            if (label->text() == name || label->text() == why)
                shown[label->text().toStdString()] = label->textFormat();
    });
    AlertRunner::run(alert);
    ASSERT_TRUE(answerer.answered());
    // A label that was not found leaves its entry out, so the comparison fails on a missing text
    // as well as on a wrong format.
    EXPECT_EQ(shown, (std::map<std::string, Qt::TextFormat>{{name.toStdString(), Qt::PlainText},
                                                            {why.toStdString(), Qt::PlainText}}));
}

}  // namespace
}  // namespace pelko::helper
