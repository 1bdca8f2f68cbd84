// File names come from the guest: each row draws its name as plain text, shortened in the middle
// so the extension stays in sight.
#include "helper/ui/QueuedFilesContentViewController.h"

#include "helper/ui/PopoverWidgets.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/ElidingLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace pelko::helper {

// Builds the fixed parts once: title, count line, scrolling list, the note on where files go, and
// the two buttons. The list starts empty and is filled by setFileNames. The label, scroll area and
// row layout must all be set here, because the header gives those pointers no initial value and
// setFileNames uses them unchecked.
QueuedFilesContentViewController::QueuedFilesContentViewController() {
    setObjectName(QStringLiteral("queuedFiles"));
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(popover::edgeInset, popover::edgeInset, popover::edgeInset,
                               popover::edgeInset);
    layout->setSpacing(0);

    layout->addWidget(popover::makeTitle(QStringLiteral("Files from Guest")));
    layout->addSpacing(2);
    m_subtitleLabel = popover::makeLabel(subtitleFor(0), 11, popover::Tone::secondary);
    m_subtitleLabel->setObjectName(QStringLiteral("queuedFiles.subtitle"));
    layout->addWidget(m_subtitleLabel);
    layout->addSpacing(10);

    m_scrollView = new QScrollArea;
    m_scrollView->setObjectName(QStringLiteral("queuedFiles.scrollView"));
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the rows widget follow the viewport's width, so with the horizontal bar off the names
    // have to fit the popover.
    m_scrollView->setWidgetResizable(true);
    m_scrollView->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget;
    rows->setAutoFillBackground(false);
    m_fileListStack = new QVBoxLayout(rows);
    m_fileListStack->setContentsMargins(0, 0, 0, 0);
    m_fileListStack->setSpacing(rowSpacing);
    m_fileListStack->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_scrollView->setWidget(rows);
    m_scrollView->setFixedHeight(scrollHeightFor(0));
    layout->addWidget(m_scrollView);
    layout->addSpacing(10);

    layout->addWidget(
        popover::makeLabel(QStringLiteral("Saved to ~/Downloads"), 11, popover::Tone::tertiary));
    layout->addSpacing(12);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    QPushButton* decline =
        popover::makePushButton(QStringLiteral("Decline"), QStringLiteral("queuedFiles.declineButton"));
    QPushButton* save =
        popover::makePushButton(QStringLiteral("Save"), QStringLiteral("queuedFiles.saveButton"));
    save->setDefault(true);
    buttons->addWidget(decline);
    buttons->addWidget(save);
    layout->addLayout(buttons);

    connect(save, &QPushButton::clicked, this, &QueuedFilesContentViewController::allowClicked);
    connect(decline, &QPushButton::clicked, this, &QueuedFilesContentViewController::denyClicked);
}

// Zero takes the plural form, "0 files ready to download", which is also the text before the first
// setFileNames.
QString QueuedFilesContentViewController::subtitleFor(int count) {
    if (count == 1)
        return QStringLiteral("1 file ready to download");
    return QStringLiteral("%1 files ready to download").arg(count);
}

int QueuedFilesContentViewController::scrollHeightFor(int count) {
    const int rows = std::min(count, maxVisibleRows);
    // Spacing lies only between rows: 3 names give 3 * 18 + 2 * 4 = 62, and 10 or more give 10 *
    // 18 + 9 * 4 = 216. No names give 0, which the next step raises to one row, 18.
    const int height = rows >= 2 ? rows * rowHeight + (rows - 1) * rowSpacing : rows * rowHeight;
    return std::max(height, rowHeight);
}

void QueuedFilesContentViewController::setFileNames(const QStringList& names) {
    // The names are stored first because rebuildRows reads them from m_fileNames.
    m_fileNames = names;
    m_subtitleLabel->setText(subtitleFor(static_cast<int>(names.size())));
    rebuildRows();
}

void QueuedFilesContentViewController::rebuildRows() {
    // takeAt returns null once the layout is empty, which ends the loop. It hands the item over,
    // and an item does not own its widget, so both are deleted, the widget first while the item
    // can still name it.
    while (QLayoutItem* item = m_fileListStack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < m_fileNames.size(); ++i) {
        // The index, not the file name, makes the identifier, so two equal names still get
        // different ones. The row and its name label share it, so a lookup has to give the
        // widget's type as well.
        const QString identifier = QStringLiteral("queuedFiles.row.%1").arg(i);
        auto* row = new QWidget;
        row->setObjectName(identifier);
        row->setFixedHeight(rowHeight);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(6);
        // Without a symbol the row simply begins with the name.
        if (QLabel* symbol = popover::makeSymbol(QStringLiteral("doc"), QStringLiteral("File"), 14))
            rowLayout->addWidget(symbol);
        auto* name = popover::makeElidingLabel(platform::DisplayText::plain(m_fileNames[i]), 12,
                                               popover::Tone::primary);
        name->setObjectName(identifier);
        rowLayout->addWidget(name, 1);
        m_fileListStack->addWidget(row);
    }
    // The height follows the new count, so the popover grows or shrinks with the list up to its
    // ten-row limit.
    m_scrollView->setFixedHeight(scrollHeightFor(static_cast<int>(m_fileNames.size())));
    updateGeometry();
}

// Also reached from handleEnterKey. Without a delegate the answer is dropped, and the popover is
// not closed here in either case.
void QueuedFilesContentViewController::allowClicked() {
    if (m_delegate)
        m_delegate->contentViewControllerDidAllow(this);
}

void QueuedFilesContentViewController::denyClicked() {
    if (m_delegate)
        m_delegate->contentViewControllerDidDeny(this);
}

// Return takes the same path as the "Save" button, and counts as handled even when no delegate is
// set.
bool QueuedFilesContentViewController::handleEnterKey() {
    allowClicked();
    return true;
}

}  // namespace pelko::helper
