#pragma once
// The row a list shows while things can be dropped on it: its text and the tray symbol in the
// accent colour, and the accessible name the list's tests and assistive tools find it by.

#include <QColor>
#include <QString>
#include <QVariant>

namespace pelko::platform {

// The row's value for a model role; nothing for the roles the row leaves empty.
QVariant dropHintRowData(int role, const QString& text, const QString& accessibleName, const QColor& accent);

}  // namespace pelko::platform
