/*
 * Answers a modal message box that blocks the test's own code, by polling from a timer that the
 * box's event loop keeps running. Construction raises a count kept as an application property and
 * destruction lowers it, so the QApplication must exist throughout. The first visible box stops
 * the timer, is recorded and is then answered, so one object answers one box.
 */
#include "helper/ui/MessageBoxAnswererTestSupport.h"

#include "helper/ui/AlertRunner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

namespace pelko::helper::testing {

MessageBoxAnswerer::MessageBoxAnswerer(QString button, std::optional<bool> checkBox)
    : m_button(std::move(button)), m_checkBox(checkBox) {
    countAttendant(+1);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
    m_timer.start(10);
}

MessageBoxAnswerer::~MessageBoxAnswerer() {
    countAttendant(-1);
}

void MessageBoxAnswerer::countAttendant(int change) {
    // A count, not a flag, so that several answerers can overlap; an unset property reads as 0.
    qApp->setProperty(AlertRunner::attendantsProperty,
                      qApp->property(AlertRunner::attendantsProperty).toInt() + change);
}

void MessageBoxAnswerer::poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    // Stopped before the click, which may open a further box that is not this object's to answer.
    m_timer.stop();
    ShownMessageBox shown{box->text(), box->informativeText(), {}, {}, std::nullopt, false};
    if (box->defaultButton())
        shown.defaultButton = box->defaultButton()->text();
    for (QAbstractButton* button : box->buttons())
        shown.buttons << button->text();
    if (QCheckBox* checkBox = box->checkBox()) {
        shown.checkBoxText = checkBox->text();
        shown.checkBoxChecked = checkBox->isChecked();
        if (m_checkBox)
            checkBox->setChecked(*m_checkBox);
    }
    m_shown = shown;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == m_button) {
            button->click();
            return;
        }
    // No button has that text: the box is closed anyway, so that the test fails instead of
    // hanging.
    box->reject();
}

}  // namespace pelko::helper::testing
