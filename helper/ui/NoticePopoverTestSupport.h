#pragma once
// Test helper for the popover contents: records the answers their delegates hear, and finds a
// content's widgets as a test reads them.

#include <QString>
#include <QStringList>
#include <QWidget>

namespace pelko::helper::testing {

// The text an eliding label or a plain label shows.
QString textOf(const QWidget* widget);
// Lays the content out at its fixed width and the height its layout asks for.
void layOut(QWidget* content);

}  // namespace pelko::helper::testing
