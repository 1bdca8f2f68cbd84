#pragma once
// The text styles both restore-image windows draw with (title, headline, subheadline, footnote,
// caption) and their secondary, warning and error colours, readable on light and dark palettes.

#include <QColor>

class QLabel;
class QWidget;

namespace pelko::app {

enum class TextRole { title2, headline, subheadline, footnote, caption, small, labelColumn };
enum class TextTone { primary, secondary, warning, error, success, accent };

void applyTextRole(QWidget* widget, TextRole role);
void applyTextTone(QWidget* widget, TextTone tone);
QColor toneColor(const QWidget* widget, TextTone tone);
// A label that shows outside text as it is: never markup, never a link.
QLabel* plainLabel(const QString& text, TextRole role, TextTone tone = TextTone::primary,
                   QWidget* parent = nullptr);
// A label showing a bundled system symbol in the tone's colour (its name kept as a property).
QLabel* symbolLabel(const char* symbolName, TextTone tone, QWidget* parent = nullptr);
void setSymbol(QLabel* label, const char* symbolName, TextTone tone);

}  // namespace pelko::app
