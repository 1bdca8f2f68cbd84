/*
 * Paints the tile's background and rings from three flags, whose setters ask for a repaint, and
 * takes picture drops. A drop passes from dragEnterEvent, which judges it by type, to dropEvent,
 * which has the picture decoded on a worker queue and returns to the main queue to call the
 * handler.
 */
#include "helper/ui/TileButton.h"

#include "platform/dispatch/DispatchQueue.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>

#include <algorithm>

namespace pelko::helper {

namespace {

bool isImageFile(const QString& path) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    if (type.name().startsWith("image/"))
        return true;
    // Catches a type whose own name does not start with "image/" but which derives from one that
    // does.
    const QStringList parents = type.allAncestors();
    return std::any_of(parents.begin(), parents.end(),
                       [](const QString& name) { return name.startsWith("image/"); });
}

// Scales the colour's own alpha instead of replacing it: 0.5 with a factor of 0.3 gives 0.15.
QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

}  // namespace

TileButton::TileButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void TileButton::setSelectedTile(bool selected) {
    m_isSelectedTile = selected;
    update();
}

void TileButton::setImageWell(bool imageWell) {
    m_isImageWell = imageWell;
    update();
}

// Drops stay enabled from here on; if the handler is empty, dragEnterEvent refuses them instead.
void TileButton::setOnDrop(DropHandler onDrop) {
    m_onDrop = std::move(onDrop);
    setAcceptDrops(true);
}

std::optional<kit::IconImage::Source> TileButton::pictureInDrag(const QMimeData& data) {
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile() && isImageFile(url.toLocalFile()))
            return std::filesystem::path(url.toLocalFile().toStdString());
    }
    // Picture data itself, as PNG, TIFF or another image type.
    for (const QString& format : data.formats()) {
        if (format.startsWith("image/"))
            return data.data(format);
    }
    return std::nullopt;
}

void TileButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF base = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath basePath;
    basePath.addRoundedRect(base, 8, 8);
    const QColor label = palette().color(QPalette::WindowText);
    painter.fillPath(basePath, withAlpha(label, 0.1));
    if (m_isImageWell) {
        QPen dashed(withAlpha(label, 0.3), 1.5);
        // Dash lengths count in pen widths, so dividing by the width of 1.5 gives dashes of 4 and
        // gaps of 3.
        dashed.setDashPattern({4 / 1.5, 3 / 1.5});
        painter.setPen(dashed);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(base.adjusted(2, 2, -2, -2), 6, 6);
    }
    const QColor accent = palette().color(QPalette::Highlight);
    if (m_isDragHighlighted) {
        painter.setPen(QPen(withAlpha(accent, 0.6), 2.5));
        painter.drawPath(basePath);
    }
    // Drawn last and on the same path, so on a selected tile it goes over the drop ring.
    if (m_isSelectedTile) {
        painter.setPen(QPen(accent, 2.5));
        painter.drawPath(basePath);
    }
}

void TileButton::dragEnterEvent(QDragEnterEvent* event) {
    if (!m_onDrop || !event->mimeData() || !pictureInDrag(*event->mimeData())) {
        event->ignore();
        return;
    }
    setDragHighlighted(true);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TileButton::dragLeaveEvent(QDragLeaveEvent*) {
    setDragHighlighted(false);
}

void TileButton::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight is cleared here, whether or not the
    // drop is taken.
    setDragHighlighted(false);
    // The mime data is valid only during this event, so the path or bytes are taken out before the
    // worker starts.
    auto source = event->mimeData() ? pictureInDrag(*event->mimeData()) : std::nullopt;
    if (!source || !m_onDrop) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    QPointer<TileButton> self(this);
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
        .async([self, source = std::move(*source)] {
            auto image = kit::IconImage::loadIcon(source);
            platform::DispatchQueue::main().async([self, image = std::move(image)] {
                // Tested back on the main thread: the tile may have been destroyed meanwhile, or
                // the picture may not have decoded. The slot is the one the tile has now, not the
                // one it had at the time of the drop.
                if (self && image && self->m_onDrop)
                    self->m_onDrop(self->m_slotIndex, *image);
            });
        });
}

void TileButton::setDragHighlighted(bool highlighted) {
    m_isDragHighlighted = highlighted;
    update();
}

}  // namespace pelko::helper
