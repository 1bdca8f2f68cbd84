/*
 * Draws a VM's picture in a fixed square, with a symbol in its place while the cache has none to
 * give. The widget keeps just the bundle path and asks the shared cache again on each paint, so it
 * holds no pixmap that could go stale. When the cache signals that a picture was decoded, the
 * widget schedules a repaint, which then finds it.
 */
#include "app/library/VMRowIconView.h"

#include "app/library/VMIconCache.h"
#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QPainter>

namespace pelko::app {

VMRowIconView::VMRowIconView(QString bundlePath, QWidget* parent)
    : QWidget(parent), m_bundlePath(std::move(bundlePath)) {
    setObjectName(QStringLiteral("vmRow.icon"));
    setAccessibleName(QStringLiteral("vmRow.icon"));
    setFixedSize(VMIconCache::boxSize, VMIconCache::boxSize);
    auto& cache = VMIconCache::shared();
    // Connected before the first request, so its answer cannot be missed. The signal carries a
    // path, and comparing it keeps this row from repainting for another bundle's picture.
    connect(&cache, &VMIconCache::decoded, this, [this](const QString& bundlePath) {
        if (bundlePath == m_bundlePath)
            update();
    });
    // Asked now, so the picture is usually decoded by the time the row scrolls into view.
    cache.icon(m_bundlePath, devicePixelRatioF());
}

QSize VMRowIconView::sizeHint() const {
    return {VMIconCache::boxSize, VMIconCache::boxSize};
}

bool VMRowIconView::showsPicture() const {
    return !VMIconCache::shared().icon(m_bundlePath, devicePixelRatioF()).isNull();
}

void VMRowIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap picture = VMIconCache::shared().icon(m_bundlePath, devicePixelRatioF());
    if (!picture.isNull()) {
        painter.drawPixmap(0, 0, picture);
        return;
    }
    constexpr int symbolSide = 32;
    const QPixmap symbol =
        platform::SystemSymbol::pixmap(QStringLiteral("desktopcomputer"), QSize(symbolSide, symbolSide),
                                       platform::TextStyle::secondaryColor(palette()), devicePixelRatioF());
    // Centres the symbol: in a box of 64 it starts at (64 - 32) / 2 = 16 from the left and the
    // top.
    painter.drawPixmap((width() - symbolSide) / 2, (height() - symbolSide) / 2, symbol);
}

}  // namespace pelko::app
