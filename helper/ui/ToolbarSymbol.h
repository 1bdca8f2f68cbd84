#pragma once
// The picture of a toolbar control, named by its system symbol; the name stays on the control
// (property "symbolName") so that tests read which symbol it shows.

#include <QString>

class QAbstractButton;

namespace pelko::helper {

void applyToolbarSymbol(QAbstractButton* button, const QString& symbolName,
                        const QString& accessibilityDescription);

}  // namespace pelko::helper
