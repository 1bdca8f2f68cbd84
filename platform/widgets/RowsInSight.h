#pragma once
// Which rows of a list deserve a view of their own: those in its viewport and a few beyond.

#include <optional>

class QListView;

namespace pelko::platform {

struct RowSpan {
    int first = 0;
    int last = 0;
};

// The rows of the list's viewport and `beyond` more on each side, never more than the viewport
// holds at the shortest row height, even while the list has yet to place its rows; nothing for a
// list that is empty or was never shown.
std::optional<RowSpan> rowsInSight(const QListView& list, int count, int shortestRowHeight, int beyond);

}  // namespace pelko::platform
