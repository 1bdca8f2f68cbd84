// Drawn with QSvgRenderer and tinted by composition, since the bundled files are black outlines;
// each drawing is kept, as list rows ask for the same few symbols over and over.
#include "platform/widgets/SystemSymbol.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace pelko::platform {

namespace {

QString resourcePath(const QString& name) {
    return QStringLiteral(":/symbols/%1.svg").arg(name);
}

}  // namespace

// The name is tested first, as an empty one would still form a path.
bool SystemSymbol::exists(const QString& name) {
    return !name.isEmpty() && QFile::exists(resourcePath(name));
}

QPixmap SystemSymbol::pixmap(const QString& name, QSize size, const QColor& tint, qreal devicePixelRatio) {
    if (size.isEmpty())
        return {};
    // The key holds everything the drawing depends on. HexArgb includes the alpha, so tints that
    // differ only in opacity stay apart: opaque red at 16 by 16 and ratio 2 ends in
    // "16x16/#ffff0000/2".
    const QString key = QStringLiteral("pelko.symbol/%1/%2x%3/%4/%5")
                            .arg(name)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(tint.name(QColor::HexArgb))
                            .arg(devicePixelRatio);
    QPixmap result;
    if (QPixmapCache::find(key, &result))
        return result;
    // A failure returns a null pixmap and is not cached, so the next call tries again.
    if (!exists(name))
        return {};
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid())
        return {};
    // Size 16 at ratio 2 gives 32 device pixels. With the ratio set before painting starts, the
    // painter still works in the 16 by 16 logical square.
    result = QPixmap(size * devicePixelRatio);
    result.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined, and the tinting below relies on the alpha around the
    // outline being zero.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    // SourceIn scales the tint by the alpha already drawn, so the smoothed edges stay smooth and
    // the background stays clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), tint);
    painter.end();
    QPixmapCache::insert(key, result);
    return result;
}

QIcon SystemSymbol::icon(const QString& name, QSize size, const QColor& tint) {
    QIcon result;
    // One drawing for each ratio lets QIcon choose a sharp one; if both fail, the icon stays null,
    // which the button's show() tests for.
    for (qreal ratio : {1.0, 2.0}) {
        const QPixmap drawn = pixmap(name, size, tint, ratio);
        if (!drawn.isNull())
            result.addPixmap(drawn);
    }
    return result;
}

bool SystemSymbol::show(QLabel* label, const QString& name, const QString& description, QSize size,
                        const QColor& tint) {
    const QPixmap drawn = pixmap(name, size, tint, label->devicePixelRatioF());
    // On failure the label is left untouched, so the caller can show something else.
    if (drawn.isNull())
        return false;
    label->setPixmap(drawn);
    label->setFixedSize(size);
    label->setAccessibleName(description);
    label->setProperty(namePropertyName, name);
    return true;
}

bool SystemSymbol::show(QAbstractButton* button, const QString& name, const QString& description, QSize size,
                        const QColor& tint) {
    const QIcon drawn = icon(name, size, tint);
    if (drawn.isNull())
        return false;
    button->setIcon(drawn);
    button->setIconSize(size);
    button->setAccessibleName(description);
    button->setProperty(namePropertyName, name);
    return true;
}

// A widget without the property gives an empty string.
QString SystemSymbol::nameOf(const QWidget* widget) {
    return widget->property(namePropertyName).toString();
}

}  // namespace pelko::platform
