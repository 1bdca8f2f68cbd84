// The bundled symbol where the shared set has it, else a glyph of the bundled font; a filled
// variant ("….fill") is drawn in the accent colour.
#include "helper/ui/ToolbarSymbol.h"

#include "platform/widgets/SystemSymbol.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <map>

namespace pelko::helper {

namespace {

QString glyph(const QString& symbolName) {
    static const std::map<QString, QString> glyphs{
        {"photo", QStringLiteral("\u25A3")},          {"powerplug", QStringLiteral("\u26A1")},
        {"folder.badge.gearshape", QStringLiteral("\u25A4")}, {"clipboard", QStringLiteral("\u2750")},
        {"cursorarrow.square", QStringLiteral("\u279A")}, {"ellipsis.circle", QStringLiteral("\u22EF")},
        {"arrow.down.doc", QStringLiteral("\u2193")},   {"power", QStringLiteral("\u2299")},
        {"xmark.circle", QStringLiteral("\u2297")},
    };
    QString base = symbolName;
    base.replace(QLatin1String(".fill"), QString());
    const auto found = glyphs.find(base);
    return found == glyphs.end() ? QStringLiteral("\u25CF") : found->second;
}

QIcon drawn(const QString& symbolName, const QPalette& palette) {
    QIcon icon;
    for (const auto mode : {QIcon::Normal, QIcon::Disabled}) {
        QPixmap pixmap(36, 36);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QFont font = QApplication::font();
        font.setPixelSize(24);
        painter.setFont(font);
        const bool filled = symbolName.contains(QLatin1String(".fill"));
        QColor color = filled ? palette.color(QPalette::Highlight) : palette.color(QPalette::ButtonText);
        if (mode == QIcon::Disabled)
            color.setAlphaF(0.35);
        painter.setPen(color);
        painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph(symbolName));
        painter.end();
        icon.addPixmap(pixmap, mode);
    }
    return icon;
}

}  // namespace

void applyToolbarSymbol(QAbstractButton* button, const QString& symbolName, const QString& accessibilityDescription) {
    if (!button)
        return;
    const QPalette palette = button->palette();
    const bool filled = symbolName.contains(QLatin1String(".fill"));
    const QColor tint = filled ? palette.color(QPalette::Highlight) : palette.color(QPalette::ButtonText);
    if (platform::SystemSymbol::show(button, symbolName, accessibilityDescription, QSize(20, 20), tint))
        return;
    button->setProperty(platform::SystemSymbol::namePropertyName, symbolName);
    button->setAccessibleName(accessibilityDescription);
    button->setIcon(drawn(symbolName, palette));
}

}  // namespace pelko::helper
