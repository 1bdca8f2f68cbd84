#pragma once
// Fits a sheet's window to the content height its owner asks for. Changes of a point or less are
// ignored, the height is capped by the screen (a window that then reaches below the screen moves
// up), and the window is touched only on a later turn of the main queue, never inside the layout
// pass that asked. The first resize also makes the window resizable by the user, down to 620 × 300.

#include <QWidget>

class QScreen;

namespace pelko::app {

class SheetSizeConfigurator : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{620, 300};
    // The share of the screen's free area a sheet may take, and the cap off any screen.
    static constexpr double screenShare = 0.9;
    static constexpr double heightWithoutScreen = 720;

    // Invisible; place it anywhere in the sheet, it acts on the sheet's window.
    explicit SheetSizeConfigurator(QWidget* parent);

    void setContentHeight(double height);
    double lastAppliedHeight() const { return m_lastAppliedHeight; }
    bool isConfigured() const { return m_isConfigured; }

    // The content height a window gets for `height` on `screen` (none: on no screen).
    static int targetHeight(double height, const QScreen* screen);

private:
    void apply(double height);

    double m_lastAppliedHeight = 0;
    bool m_isConfigured = false;
};

}  // namespace pelko::app
