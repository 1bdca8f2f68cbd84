/*
 * Builds a message box whose title is both caption and bold heading, and returns it unopened and
 * without buttons.
 */
#include "app/library/TitledAlert.h"

#include <QLabel>

namespace pelko::app {

QMessageBox* makeTitledAlert(QWidget* parent, const QString& objectName, QMessageBox::Icon icon,
                             const QString& title, const QString& message) {
    auto* alert = new QMessageBox(icon, title, title, QMessageBox::NoButton, parent);
    alert->setObjectName(objectName);
    alert->setTextFormat(Qt::PlainText);
    // Has to come before the lookup below, because QMessageBox creates the informative label only
    // once it has such text.
    alert->setInformativeText(message);
    // QMessageBox reads its informative text as rich text when it looks like markup.
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    // Found by Qt's internal object name; a box without that label keeps its ordinary font.
    if (auto* heading = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
    }
    alert->setAttribute(Qt::WA_DeleteOnClose);
    return alert;
}

}  // namespace pelko::app
