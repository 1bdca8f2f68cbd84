#pragma once
// The text styles of the windows' forms and lists (body, headline, subheadline, caption, title 3),
// sized against the application font, and the secondary and error colours they are drawn in.
// Labels made here show plain text only.

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPalette;
class QWidget;

namespace pelko::platform {

class TextStyle {
public:
    enum Role { body, headline, subheadline, caption, title3 };

    static QFont font(Role role);
    static QLabel* label(const QString& text, Role role, QWidget* parent);
    // A symbol sized to the role's text, in the secondary colour unless a tint is given.
    static QLabel* symbol(const QString& name, Role role, QWidget* parent, QColor tint = {});

    static QColor secondaryColor(const QPalette& palette);
    static QColor errorColor();
    static void makeSecondary(QWidget* widget);
    static void makeError(QWidget* widget);
};

}  // namespace pelko::platform
