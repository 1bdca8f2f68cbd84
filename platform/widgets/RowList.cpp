#include "platform/widgets/RowList.h"

#include "platform/widgets/ListFrame.h"

#include <QVBoxLayout>

namespace pelko::platform {

RowList::RowList(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    viewport()->setAutoFillBackground(false);
    m_rows = new QWidget(this);
    m_layout = new QVBoxLayout(m_rows);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    setWidget(m_rows);
    // The list's frame shows through; setWidget turns the filling on.
    m_rows->setAutoFillBackground(false);
}

void RowList::setRows(const std::vector<QWidget*>& rows, int dividerInset) {
    while (auto* item = m_layout->takeAt(0)) {
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    for (std::size_t index = 0; index < rows.size(); ++index) {
        // Shown at once, not when the layout gets round to it, so the list is whole on return.
        m_layout->addWidget(rows[index]);
        rows[index]->show();
        if (index + 1 < rows.size()) {
            QWidget* divider = ListFrame::makeDivider(dividerInset, m_rows);
            m_layout->addWidget(divider);
            divider->show();
        }
    }
    setVisible(!rows.empty());
}

}  // namespace pelko::platform
