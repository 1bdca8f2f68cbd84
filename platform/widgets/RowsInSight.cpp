/*
 * Turns the viewport's top and bottom edges into a range of existing rows.
 */
#include "platform/widgets/RowsInSight.h"

#include <QListView>

#include <algorithm>

namespace pelko::platform {

std::optional<RowSpan> rowsInSight(const QListView& list, int count, int shortestRowHeight, int beyond) {
    if (count == 0 || !list.isVisible())
        return std::nullopt;
    const QRect sight = list.viewport()->rect();
    const QModelIndex top = list.indexAt(sight.topLeft());
    const QModelIndex bottom = list.indexAt(QPoint(sight.left(), sight.bottom()));
    const int first = std::max(0, (top.isValid() ? top.row() : 0) - beyond);
    // The extra row allows for one cut off at an edge. With a height of 300, rows of 30, first 0
    // and beyond 2, last is at most 0 + 11 + 4 = 15.
    const int mostInSight = sight.height() / std::max(1, shortestRowHeight) + 1;
    const int last = std::min({count - 1, (bottom.isValid() ? bottom.row() : count - 1) + beyond,
                               first + mostInSight + 2 * beyond});
    return RowSpan{first, last};
}

}  // namespace pelko::platform
