#pragma once
// The views a list gives the rows in sight, each in a holder that is the row's index widget: the
// list deletes an index widget at once when it is replaced or removed, so a view that may be
// running its own click sits in a holder and is only ever deleted later.

#include "platform/widgets/RowsInSight.h"

#include <QAbstractItemView>
#include <QHash>
#include <QPointer>

#include <optional>

class QModelIndex;
class QWidget;

namespace pelko::platform {

// The row's holder, made and set on the list when the row has none yet.
QWidget* rowViewHolder(QAbstractItemView& list, const QModelIndex& index);

// Takes the view out of its holder and deletes it once the event loop comes back.
void retireRowView(QWidget* view);

// Retires the views of rows outside the span, except the one under `kept`, and empties their
// holders; forgets the views whose rows are gone or that were deleted.
template <typename Key, typename View, typename RowOf>
void retireRowViewsOutside(QAbstractItemView& list, QHash<Key, QPointer<View>>& views, RowSpan span,
                           RowOf rowOf, const std::optional<Key>& kept = std::nullopt) {
    for (auto it = views.begin(); it != views.end();) {
        const std::optional<int> row = rowOf(it.key());
        const bool inSight = row && *row >= span.first && *row <= span.last;
        if (it.value() && row && !inSight && kept != it.key()) {
            retireRowView(it.value());
            list.setIndexWidget(list.model()->index(*row, 0), nullptr);  // the empty holder
            it = views.erase(it);
        } else if (!it.value() || !row) {
            it = views.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace pelko::platform
