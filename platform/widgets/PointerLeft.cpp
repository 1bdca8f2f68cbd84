/*
 * Compares the cursor's actual place with the widget's rectangle and, when Qt's under-mouse mark
 * is out of date, clears it and sends the Leave event.
 */
#include "platform/widgets/PointerLeft.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

namespace pelko::platform {

void noteThePointerLeftIfGone(QWidget* widget) {
    if (!widget->testAttribute(Qt::WA_UnderMouse) || widget->isWindow() ||
        widget->rect().contains(widget->mapFromGlobal(QCursor::pos())))
        return;
    // Cleared before the event goes out, so that a Leave handler asking underMouse() gets false.
    widget->setAttribute(Qt::WA_UnderMouse, false);
    QEvent left(QEvent::Leave);
    QApplication::sendEvent(widget, &left);
    widget->update();
}

void noteThePointerLeftWhenMenuCloses(QToolButton* menuButton) {
    // The menu is read once, here: it must be set already, and one set later is not watched.
    QMenu* menu = menuButton->menu();
    if (!menu)
        return;
    // Once the menu has gone and its button has taken the press's end.
    QObject::connect(menu, &QMenu::aboutToHide, menuButton, [button = QPointer<QToolButton>(menuButton)] {
        QTimer::singleShot(0, button, [button] {
            if (button)
                noteThePointerLeftIfGone(button);
        });
    });
}

}  // namespace pelko::platform
