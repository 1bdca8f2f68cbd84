// The toolbar's symbols come from the bundled set; a filled variant ("….fill") is drawn in the
// accent colour.
#include "helper/ui/ToolbarSymbol.h"

#include "platform/widgets/SystemSymbol.h"

#include <QAbstractButton>
#include <QPalette>

namespace pelko::helper {

void applyToolbarSymbol(QAbstractButton* button, const QString& symbolName,
                        const QString& accessibilityDescription) {
    if (!button)
        return;
    const QPalette palette = button->palette();
    const bool filled = symbolName.contains(QLatin1String(".fill"));
    const QColor tint = filled ? palette.color(QPalette::Highlight) : palette.color(QPalette::ButtonText);
    if (!platform::SystemSymbol::show(button, symbolName, accessibilityDescription, QSize(20, 20), tint)) {
        // A name the set lacks still names the control, which then shows its text.
        button->setProperty(platform::SystemSymbol::namePropertyName, symbolName);
        button->setAccessibleName(accessibilityDescription);
        button->setIcon({});
    }
}

}  // namespace pelko::helper
