#pragma once
// The desktop's destructive role: items and buttons that delete or end something are drawn in
// red, in a shade that stays readable on the window colour of a light or a dark palette. Menus
// draw their marked items so when they are made as DestructiveAwareMenu.

#include <QColor>
#include <QMenu>

class QAbstractButton;
class QAction;
class QPalette;

namespace pelko::platform {

class DestructiveStyle {
public:
    DestructiveStyle() = delete;

    static QColor color(const QPalette& palette);
    // Marks a menu item as destructive.
    static void mark(QAction* action);
    static bool isMarked(const QAction* action);
    // Draws a push button's title (an alert's destructive answer) in the colour.
    static void apply(QAbstractButton* button);
    // WCAG contrast of `foreground`, laid over `background` by its opacity.
    static double contrast(const QColor& foreground, const QColor& background);
};

// A menu whose enabled destructive items have their text in the destructive colour; a selected
// item keeps the selection's own text colour.
class DestructiveAwareMenu : public QMenu {
    Q_OBJECT
public:
    explicit DestructiveAwareMenu(QWidget* parent = nullptr);
    DestructiveAwareMenu(const QString& title, QWidget* parent = nullptr);

protected:
    void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override;
};

}  // namespace pelko::platform
