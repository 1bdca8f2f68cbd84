/*
 * Answers an item model's request for one row, role by role, from the values passed in; an invalid
 * QVariant for the other roles leaves them to the view's own defaults.
 */
#include "platform/widgets/DropHintRow.h"

#include "platform/widgets/SystemSymbol.h"

namespace pelko::platform {

QVariant dropHintRowData(int role, const QString& text, const QString& accessibleName, const QColor& accent) {
    switch (role) {
        case Qt::DisplayRole:
            return text;
        case Qt::DecorationRole:
            return SystemSymbol::icon(QStringLiteral("square.and.arrow.down.on.square"), QSize(18, 18),
                                      accent);
        case Qt::ForegroundRole:
            return accent;
        case Qt::AccessibleTextRole:
            return accessibleName;
        default:
            return {};
    }
}

}  // namespace pelko::platform
