/*
 * Decides whether a modal alert is shown or answered on the spot. run() asks someoneCanAnswer():
 * if so, the box is set to plain text, executed, and the clicked button returned. If not,
 * defaultAnswer() picks a button without opening the box, and the alert goes to the log as one
 * line together with that choice.
 */
#include "helper/ui/AlertRunner.h"

#include "helper/common/HelperLog.h"
#include "platform/text/TerminalText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace pelko::helper {

namespace {

QString oneLine(const QString& text) {
    // simplified() comes first: it folds line breaks and runs of spaces into single spaces, so
    // only the remaining control characters are left to escape.
    return QString::fromStdString(platform::terminalSafeText(text.simplified().toStdString()));
}

void writeToStandardError(const QMessageBox& alert, const QAbstractButton* answer) {
    QStringList buttons;
    for (const QAbstractButton* button : alert.buttons())
        buttons << oneLine(button->text());
    QString line = QStringLiteral("PelkoVMHelper: Alert \"%1\"").arg(oneLine(alert.text()));
    if (!alert.informativeText().isEmpty())
        line += QStringLiteral(": ") + oneLine(alert.informativeText());
    line += QStringLiteral(" [%1]").arg(buttons.join(QStringLiteral(", ")));
    if (answer)
        line += QStringLiteral(", answered \"%1\" with no one to ask").arg(oneLine(answer->text()));
    // noquote() keeps Qt from wrapping the finished line in quotes and escaping the ones inside
    // it.
    qCWarning(helperSystemLog).noquote() << line;
}

// QMessageBox takes a text that looks like markup as markup, its informative text too.
void showAsPlainText(QMessageBox& alert) {
    // This sets the main text only; the informative text sits in a label of its own, found by Qt's
    // internal object name, and there is none when no such text was set.
    alert.setTextFormat(Qt::PlainText);
    if (auto* informative = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
}

}  // namespace

bool AlertRunner::someoneCanAnswer() {
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        return true;
    // On these two displays only a registered attendant counts; an unset property reads as 0.
    return qApp && qApp->property(attendantsProperty).toInt() > 0;
}

QAbstractButton* AlertRunner::defaultAnswer(const QMessageBox& alert) {
    if (QAbstractButton* button = alert.defaultButton())
        return button;
    if (QAbstractButton* button = alert.escapeButton())
        return button;
    const auto buttons = alert.buttons();
    // run() then returns nullptr and the written line leaves out the answer.
    if (buttons.isEmpty())
        return nullptr;
    if (buttons.size() == 1)
        return buttons.front();
    // Reached with two or more buttons and neither a default nor an escape button set; the order
    // is the one buttons() gives.
    for (QAbstractButton* button : buttons) {
        const auto role = alert.buttonRole(button);
        if (role == QMessageBox::AcceptRole || role == QMessageBox::YesRole)
            return button;
    }
    return buttons.front();
}

QAbstractButton* AlertRunner::run(QMessageBox& alert) {
    if (someoneCanAnswer()) {
        showAsPlainText(alert);
        alert.exec();
        return alert.clickedButton();
    }
    // Nothing is clicked here, so clickedButton() would be null and no clicked signal is sent;
    // callers must use the returned button.
    QAbstractButton* answer = defaultAnswer(alert);
    writeToStandardError(alert, answer);
    return answer;
}

}  // namespace pelko::helper
