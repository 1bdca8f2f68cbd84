/*
 * Gives a row one holder to reuse and detaches views for later deletion.
 */
#include "platform/widgets/RowViews.h"

#include <QVBoxLayout>
#include <QWidget>

namespace pelko::platform {

QWidget* rowViewHolder(QAbstractItemView& list, const QModelIndex& index) {
    QWidget* holder = list.indexWidget(index);
    if (!holder) {
        holder = new QWidget;
        (new QVBoxLayout(holder))->setContentsMargins(0, 0, 0, 0);
        list.setIndexWidget(index, holder);
    }
    return holder;
}

void retireRowView(QWidget* view) {
    view->hide();
    // Without a parent, the view outlives its holder if that is deleted first.
    view->setParent(nullptr);
    view->deleteLater();
}

}  // namespace pelko::platform
