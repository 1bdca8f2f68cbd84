/*
 * Builds the widgets of one list row once and refills them each time show() is called. The row
 * passed in is kept in m_row, which the button, the menus and the context menu read when used, so
 * they act on the row shown last. What is visible follows from the row's flags and from whether a
 * download status is given. shapeOf() works out the same choice of optional lines without a
 * widget, so the two must be changed together.
 */
#include "app/restore/RestoreImageRowView.h"

#include "app/restore/ByteCountText.h"
#include "app/restore/TextRoles.h"
#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/SystemSymbol.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace pelko::app {

RestoreImageRowView::RestoreImageRowView(QWidget* parent) : QWidget(parent) {
    setObjectName("restoreImages.row");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(12);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = plainLabel({}, TextRole::headline);
    m_title->setObjectName("restoreImages.rowTitle");
    m_name = plainLabel({}, TextRole::subheadline, TextTone::secondary);
    m_name->setObjectName("restoreImages.rowName");
    // Symbol and text share one container, so that hiding it removes both from the layout, spacing
    // included.
    m_warning = new QWidget;
    auto* warningLayout = new QHBoxLayout(m_warning);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    warningLayout->setSpacing(4);
    auto* warningSymbol = symbolLabel("exclamationmark.triangle.fill", TextTone::warning);
    applyTextRole(warningSymbol, TextRole::caption);
    m_warningText = new platform::ElidingLabel({}, nullptr, Qt::ElideRight);
    applyTextRole(m_warningText, TextRole::caption);
    applyTextTone(m_warningText, TextTone::warning);
    m_warningText->setObjectName("restoreImages.rowWarning");
    warningLayout->addWidget(warningSymbol);
    warningLayout->addWidget(m_warningText, 1);
    texts->addWidget(m_title);
    texts->addWidget(m_name);
    texts->addWidget(m_warning);
    layout->addLayout(texts, 1);

    auto* state = new QVBoxLayout;
    state->setSpacing(4);
    m_progress = new QProgressBar;
    m_progress->setObjectName("restoreImages.rowProgress");
    m_progress->setFixedWidth(160);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(8);
    m_progressText = plainLabel({}, TextRole::small, TextTone::secondary);
    m_progressText->setObjectName("restoreImages.rowProgressText");
    // The fixed width is what show() measures against when it shortens the text, so the result
    // does not depend on the layout having run. The notice and the error below rely on the same.
    m_progressText->setFixedWidth(220);
    m_progressText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_size = plainLabel({}, TextRole::subheadline, TextTone::secondary);
    m_size->setObjectName("restoreImages.rowSize");
    m_size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    state->addWidget(m_progress, 0, Qt::AlignRight);
    state->addWidget(m_progressText, 0, Qt::AlignRight);
    state->addWidget(m_size, 0, Qt::AlignRight);
    m_notice = plainLabel({}, TextRole::caption, TextTone::warning);
    m_notice->setObjectName("restoreImages.rowNotice");
    m_notice->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_notice->setFixedWidth(260);
    m_error = plainLabel({}, TextRole::caption, TextTone::error);
    m_error->setObjectName("restoreImages.rowError");
    m_error->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_error->setFixedWidth(260);
    state->addWidget(m_notice, 0, Qt::AlignRight);
    state->addWidget(m_error, 0, Qt::AlignRight);
    layout->addLayout(state);

    m_button = new QPushButton;
    m_button->setObjectName("restoreImages.rowButton");
    m_button->setMinimumWidth(90);
    // The lambda reads m_row at the click, not now. The signal passes a reference to it, so a
    // directly connected receiver that causes another show() on this view will see the row change
    // under it.
    connect(m_button, &QPushButton::clicked, this, [this] { emit toggleRequested(m_row); });
    m_menu = new platform::DestructiveAwareMenu(this);
    m_menu->setObjectName("restoreImages.rowMenu");
    m_menu->addAction("Show in Files", this, [this] { emit revealRequested(m_row); });
    m_menu->addSeparator();
    QAction* remove = m_menu->addAction("Delete", this, [this] { emit deleteRequested(m_row); });
    platform::DestructiveStyle::mark(remove);
    // A second menu for a row whose download awaits an answer; show() chooses which of the two the
    // menu button opens.
    m_unverifiedMenu = new platform::DestructiveAwareMenu(this);
    m_unverifiedMenu->setObjectName("restoreImages.rowUnverifiedMenu");
    m_unverifiedMenu->addAction("Keep", this, [this] { emit keepRequested(m_row); });
    m_unverifiedMenu->addSeparator();
    QAction* trash =
        m_unverifiedMenu->addAction("Move to Trash", this, [this] { emit trashRequested(m_row); });
    platform::DestructiveStyle::mark(trash);
    m_menuButton = new QToolButton;
    m_menuButton->setObjectName("restoreImages.rowMenuButton");
    platform::SystemSymbol::show(m_menuButton, "ellipsis.circle", "More", QSize(20, 20),
                                 toneColor(this, TextTone::secondary));
    m_menuButton->setAutoRaise(true);
    // The menu opens on press, as the button has no action of its own; the style sheet below hides
    // the arrow Qt would draw next to the symbol.
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");
    m_menuButton->setFixedWidth(30);
    m_menuButton->setMenu(m_menu);
    layout->addWidget(m_button);
    layout->addWidget(m_menuButton);
}

void RestoreImageRowView::show(const App2RestoreImage& row,
                               const std::optional<App2RestoreImageStore::DownloadStatus>& status) {
    // Stored first, so that an action triggered from here on carries the row being displayed.
    // Every optional line is then shown or hidden anew, so nothing visible is left from the row
    // before.
    m_row = row;
    // Feed text shown as it reads: no control or reordering character takes effect.
    using platform::DisplayText;
    m_title->setText(DisplayText::plain("macOS " + row.version + " (" + row.build + ")"));
    m_name->setText(DisplayText::plain(row.name));
    m_warning->setVisible(row.compatibilityWarning.has_value());
    m_warningText->setText(DisplayText::plain(row.compatibilityWarning.value_or(QString())));
    m_progress->setVisible(status.has_value());
    m_progressText->setVisible(status.has_value());
    m_size->setVisible(!status.has_value());
    if (status) {
        // Without a known total, the range 0 to 0 makes the bar a busy indicator.
        if (status->totalBytes < 1) {
            m_progress->setRange(0, 0);
        } else {
            // Scaled to permille so that totals beyond an int still fill the bar.
            m_progress->setRange(0, 1000);
            // 3,000,000,000 of 12,000,000,000 bytes gives 250. The sum is done in double, and the
            // clamp holds the bar at full if more bytes arrive than the total promised.
            m_progress->setValue(int(
                std::clamp(1000.0 * double(status->bytesWritten) / double(status->totalBytes), 0.0, 1000.0)));
        }
        const QString text = progressText(*status);
        m_progressText->setText(
            m_progressText->fontMetrics().elidedText(text, Qt::ElideRight, m_progressText->width()));
        m_progressText->setToolTip(text);
    }
    // Without a status the notice is empty, which hides its line.
    const QString notice = status ? status->notice : QString();
    m_notice->setVisible(!notice.isEmpty());
    // One line each, so the row keeps its height; the whole sentence is the tooltip.
    m_notice->setText(m_notice->fontMetrics().elidedText(notice, Qt::ElideRight, m_notice->width()));
    m_notice->setToolTip(DisplayText::toolTip(notice));
    const QString error = DisplayText::plain(row.downloadError.value_or(QString()));
    // An error stored on the row stays hidden while a download runs, since the status takes its
    // place.
    m_error->setVisible(!status && row.downloadError.has_value());
    m_error->setText(m_error->fontMetrics().elidedText(error, Qt::ElideRight, m_error->width()));
    m_error->setToolTip(DisplayText::toolTip(error));
    m_size->setText(DisplayText::plain(row.sizeDescription));
    // The question about a failed check is put off while the row is downloading, so that Cancel
    // stays within reach.
    const bool answersCheck = row.hasUnverifiedDownload && !row.isDownloading;
    // This condition and the next are exact opposites: a row shows either the button or the menu
    // button.
    m_button->setVisible(!row.isDownloaded && !answersCheck);
    m_menuButton->setVisible(row.isDownloaded || answersCheck);
    m_menuButton->setMenu(answersCheck ? m_unverifiedMenu : m_menu);
    // Downloading is tested first, so a running download that also has partial data offers Cancel
    // rather than Resume.
    m_button->setText(row.isDownloading ? "Cancel" : row.hasPartialDownload ? "Resume" : "Download");
}

// One bit per optional line: warning 1, progress 2, notice 4, error 8. A running download with a
// warning and a notice gives 1 + 2 + 4 = 7. Notice and error never occur together, as one needs a
// status and the other its absence. An optional line added to show() needs a bit here, or rows of
// different height would share a shape.
int RestoreImageRowView::shapeOf(const App2RestoreImage& row,
                                 const std::optional<App2RestoreImageStore::DownloadStatus>& status) {
    const bool warning = row.compatibilityWarning.has_value();
    const bool notice = status && !status->notice.isEmpty();
    const bool error = !status && row.downloadError.has_value();
    return int(warning) | int(status.has_value()) << 1 | int(notice) << 2 | int(error) << 3;
}

QString RestoreImageRowView::progressText(const App2RestoreImageStore::DownloadStatus& status) {
    const QString written = byteCountText(status.bytesWritten);
    const QString total = status.totalBytes >= 1 ? byteCountText(status.totalBytes) : QString("Unknown");
    // The fraction is dropped before formatting, so 1536.9 is formatted as 1536 bytes; zero or a
    // negative speed reads as "0 B/s".
    const QString speed = status.speedBytesPerSecond > 0
                              ? byteCountText(qint64(std::trunc(status.speedBytesPerSecond))) + "/s"
                              : QString("0 B/s");
    return written + " / " + total + " \u00B7 " + speed;
}

// Offers the same menus as the menu button. A row that is neither downloaded nor waiting for an
// answer gets none. popup() returns at once, and the chosen action arrives later through its
// signal.
void RestoreImageRowView::contextMenuEvent(QContextMenuEvent* event) {
    if (m_row.isDownloaded)
        m_menu->popup(event->globalPos());
    else if (m_row.hasUnverifiedDownload && !m_row.isDownloading)
        m_unverifiedMenu->popup(event->globalPos());
}

}  // namespace pelko::app
