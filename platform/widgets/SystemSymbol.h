#pragma once
// The system symbols the windows draw ("doc", "powerplug", …): SVG files bundled as resources under
// their symbol names, drawn in one tint. The name stays on the widget as a property, so code and
// tests can tell which symbol a button or label shows.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

class QAbstractButton;
class QLabel;
class QWidget;

namespace pelko::platform {

class SystemSymbol {
public:
    // The widget property that holds the name of the symbol shown.
    static constexpr const char* namePropertyName = "symbolName";

    // Whether a symbol of that name is bundled.
    static bool exists(const QString& name);
    // The symbol in the tint at the size (in device-independent pixels); a null pixmap when the
    // symbol is not bundled.
    static QPixmap pixmap(const QString& name, QSize size, const QColor& tint, qreal devicePixelRatio = 1.0);
    static QIcon icon(const QString& name, QSize size, const QColor& tint);

    // Shows the symbol on the widget, names it after the accessibility description and keeps the
    // symbol's name in the property; false (and the widget unchanged) when it is not bundled.
    static bool show(QLabel* label, const QString& name, const QString& description, QSize size,
                     const QColor& tint);
    static bool show(QAbstractButton* button, const QString& name, const QString& description, QSize size,
                     const QColor& tint);

    // The name of the symbol the widget shows; empty for none.
    static QString nameOf(const QWidget* widget);
};

}  // namespace pelko::platform
