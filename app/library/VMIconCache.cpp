/*
 * Serves row pictures without waiting for a decode: icon() checks the file with one stat call,
 * returns the picture it has and starts a decode on the global thread pool when the file's version
 * is new. decode() works there with nothing but its arguments, and its result goes back through a
 * queued call to finished(), which stores it and emits decoded(). The entries have no lock and are
 * changed on the cache's own thread, so icon() must be called there.
 */
#include "app/library/VMIconCache.h"

#include "kit/bundle/FileSystemError.h"
#include "kit/widgets/IconImage.h"
#include "platform/images/DecodeBudget.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

#include <sys/stat.h>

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
    struct stat status {};
    if (::stat(QFile::encodeName(file).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        // Dropping the entry also makes a decode still under way stale, as finished() then finds
        // nothing to fill.
        m_entries.remove(bundlePath);
        return {};
    }
    // The pixel ratio is part of the version, so a screen with another ratio has the file decoded
    // again at the new size.
    const Version version{std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
                          std::uint64_t(status.st_ino), qint64(status.st_size), devicePixelRatio};
    Entry& entry = m_entries[bundlePath];
    // A version already shown or being decoded is not asked for again. That includes one that
    // failed: finished() records it as shown with no picture, so it is tried again only when the
    // version changes.
    if (entry.shown == version || entry.decoding == version)
        return entry.picture;
    entry.decoding = version;
    QPointer<VMIconCache> self(this);
    QThreadPool::globalInstance()->start([self, bundlePath, file, version] {
        QImage image = decode(file, version.devicePixelRatio);
        if (!self)
            return;
        QMetaObject::invokeMethod(self, [self, bundlePath, version, image = std::move(image)] {
            if (self)
                self->finished(bundlePath, version, image);
        });
    });
    return entry.picture;
}

void VMIconCache::finished(const QString& bundlePath, const Version& version, const QImage& image) {
    auto found = m_entries.find(bundlePath);
    // A later version is on its way, or the file is gone: this result is stale.
    if (found == m_entries.end() || found->decoding != version)
        return;
    found->decoding.reset();
    found->shown = version;
    // Converted here and not by the worker, because a QPixmap belongs to the GUI thread.
    found->picture = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    if (!found->picture.isNull())
        found->picture.setDevicePixelRatio(version.devicePixelRatio);
    emit decoded(bundlePath);
}

QImage VMIconCache::decode(const QString& file, qreal devicePixelRatio) {
    QByteArray bytes;
    try {
        // Read as every bundle file is: a FIFO put in its place must not hold a pool thread.
        bytes = kit::IconImage::readFile(QFile::encodeName(file).toStdString());
    } catch (const kit::FileSystemError&) {
        return {};
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!platform::fitsDecodeBudget(reader, allocationLimitMB))
        return {};
    const QSize original = reader.size();
    // The box in device pixels: 64 at a ratio of 1, 128 at 2.
    const int side = qRound(boxSize * devicePixelRatio);
    // Aspect fill: the shorter side fills the box, decoded at that size where the format can.
    if (original.isValid() && original.width() > side && original.height() > side)
        reader.setScaledSize(original.scaled(side, side, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // At a ratio of 1 a 512 x 256 picture arrives here as 128 x 64 and keeps that size; a picture
    // smaller than the box is enlarged by this step.
    image = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage picture(side, side, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), cornerRadius * devicePixelRatio,
                        cornerRadius * devicePixelRatio);
    painter.setClipPath(clip);
    // The overhang is cut equally on both sides: 128 x 64 in a box of 64 is drawn at x = (64 -
    // 128) / 2 = -32.
    painter.drawImage(QPoint((side - image.width()) / 2, (side - image.height()) / 2), image);
    painter.end();
    return picture;
}

}  // namespace pelko::app
