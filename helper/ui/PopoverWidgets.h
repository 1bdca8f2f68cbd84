#pragma once
// The pieces the helper's popover contents are made of, so that every popover speaks the same
// look: a 13-pixel semibold title, 11-pixel secondary text, symbols and symbol buttons, push
// buttons. Sizes are the window's logical pixels.

#include <QColor>
#include <QString>

class QLabel;

namespace pelko::platform {
class ElidingLabel;
}
class QPushButton;
class QToolButton;
class QWidget;

namespace pelko::helper::popover {

// Content sits this far from a popover's edges.
inline constexpr int edgeInset = 16;

enum class Tone { primary, secondary, tertiary };

QColor color(const QWidget* widget, Tone tone);
// A plain-text label in the system font at the pixel size; wrapping when asked.
QLabel* makeLabel(const QString& text, int pixelSize, Tone tone, bool semibold = false, bool wraps = false);
QLabel* makeTitle(const QString& text);
// A one-line label that shortens text from outside in the middle, never read as markup.
platform::ElidingLabel* makeElidingLabel(const QString& text, int pixelSize, Tone tone,
                                         bool semibold = false);
// A symbol in the secondary tone, left out (nullptr) when it is not bundled.
QLabel* makeSymbol(const QString& name, const QString& description, int size);
// An unbordered button showing only a symbol.
QToolButton* makeSymbolButton(const QString& name, const QString& description, int size);
QPushButton* makePushButton(const QString& title, const QString& objectName = {});
// A small unbordered button with a title (the inline style).
QToolButton* makeInlineButton(const QString& title, int pixelSize);
QWidget* makeSeparator();

}  // namespace pelko::helper::popover
