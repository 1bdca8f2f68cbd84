/*
 * Lays the rows out again after the base class has handled a resize, if the width differs.
 */
#include "platform/widgets/RowViewList.h"

#include <QResizeEvent>

namespace pelko::platform {

RowViewList::RowViewList(QWidget* parent) : QListView(parent) {}

void RowViewList::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        doItemsLayout();
}

}  // namespace pelko::platform
