#include "app/library/VMIconCache.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace pelko::app {

namespace {
// A picture larger than this (in megabytes of decoded pixels) is refused rather than decoded.
constexpr int allocationLimitMB = 64;
}  // namespace

VMIconCache& VMIconCache::shared() {
    static VMIconCache cache;
    return cache;
}

QPixmap VMIconCache::icon(const QString& bundlePath, qreal devicePixelRatio) {
    const QString file = bundlePath + QStringLiteral("/icon.png");
    const QFileInfo info(file);
    if (!info.isFile()) {
        m_entries.remove(file);
        return {};
    }
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    auto found = m_entries.find(file);
    if (found != m_entries.end() && found->modified == modified && found->size == size &&
        found->devicePixelRatio == devicePixelRatio)
        return found->picture;
    Entry entry{modified, size, devicePixelRatio, decode(file, devicePixelRatio)};
    m_entries.insert(file, entry);
    return entry.picture;
}

QPixmap VMIconCache::decode(const QString& file, qreal devicePixelRatio) {
    QImageReader reader(file);
    reader.setAllocationLimit(allocationLimitMB);
    const QSize original = reader.size();
    const int side = qRound(boxSize * devicePixelRatio);
    // Aspect fill: the shorter side fills the box, decoded at that size where the format can.
    if (original.isValid() && original.width() > side && original.height() > side)
        reader.setScaledSize(original.scaled(side, side, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPixmap picture(side, side);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), cornerRadius * devicePixelRatio, cornerRadius * devicePixelRatio);
    painter.setClipPath(clip);
    painter.drawImage(QPoint((side - image.width()) / 2, (side - image.height()) / 2), image);
    painter.end();
    picture.setDevicePixelRatio(devicePixelRatio);
    return picture;
}

}  // namespace pelko::app
