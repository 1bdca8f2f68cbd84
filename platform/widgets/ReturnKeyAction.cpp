/*
 * Filters a field's events, swallowing Return and Enter and running the stored action at the
 * press. Other events and keys take the base class's path.
 */
#include "platform/widgets/ReturnKeyAction.h"

#include <QKeyEvent>
#include <QWidget>

namespace pelko::platform {

void ReturnKeyAction::install(QWidget* field, std::function<void()> action) {
    field->installEventFilter(new ReturnKeyAction(field, std::move(action)));
}

ReturnKeyAction::ReturnKeyAction(QWidget* field, std::function<void()> action)
    : QObject(field), m_action(std::move(action)) {}

bool ReturnKeyAction::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    // Both types let through above arrive as QKeyEvent, so the cast holds.
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return QObject::eventFilter(watched, event);
    // Claimed at the override, so no shortcut takes it; run at the press.
    event->accept();
    if (event->type() == QEvent::KeyPress)
        m_action();
    // True stops the event here, before the field or its parents can handle it.
    return true;
}

}  // namespace pelko::platform
