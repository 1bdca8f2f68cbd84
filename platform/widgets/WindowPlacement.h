#pragma once
// Keeps a top-level window within one screen's available area (the desktop without its panels):
// placed before it is shown, a title bar assumed, and fitted once more when the frame the window
// system draws makes it overflow or leaves it smaller than it could be. Where the window manager
// would put it is not left to chance: some put a window partly below the screen.

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

class QScreen;
class QWidget;

namespace pelko::platform {

class WindowPlacement : public QObject {
    Q_OBJECT

public:
    // Height of the strip along the top of a frame that must meet a screen for a place to be kept.
    static constexpr int titleStripHeight = 40;
    // Until the window system has put its frame around the window, the frame is taken to add a
    // title bar as tall as that strip: most window managers' are lower, so the window fits once
    // framed; one that does not is fitted again then.
    static constexpr QMargins assumedFrameMargins{0, titleStripHeight, 0, 0};

    // Watches `window`, a top-level widget, and goes with it.
    explicit WindowPlacement(QWidget* window);

    // Gives the window the size it has now, as far as the screen has room for it, with its frame's
    // top left corner at `origin` when the strip along the top of the frame there meets the
    // available area of a screen (and within that screen), else centred on `screen` (the primary
    // screen when none is given).
    void place(std::optional<QPoint> origin = std::nullopt, const QScreen* screen = nullptr);
    // The same for a window of `size`: a window already shown has the size it is given only once
    // the window system has taken it.
    void place(QSize size, std::optional<QPoint> origin = std::nullopt, const QScreen* screen = nullptr);
    // Centred on `over` (another window's frame) as far as the screen that holds it leaves room.
    void placeOver(const QRect& over, const QScreen* screen);

    // The frame the window is given, before the window system has framed it, on the screens whose
    // available areas are `areas`, the first being the one a window without a place is centred on:
    // what place() does, without the screens of this desktop.
    static QRect frameFor(QSize size, std::optional<QPoint> origin, const QList<QRect>& areas);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window system's frame once it has drawn one, assumedFrameMargins before.
    QMargins frameMarginsOrAssumed() const;
    // The frame the window is given with these frame margins: of the size it wants as far as
    // m_fitArea leaves room, at its wanted place or centred.
    QRect fittedFrame(const QMargins& margins) const;
    // Gives the window the frame `frame`, `margins` being what the frame adds to the window.
    void setFrame(const QRect& frame, const QMargins& margins);
    // Fits the window again with the frame the window system drew, when that one is so unlike the
    // one assumed that the window does not fit or could have been larger.
    void fitOnceFramed();

    QWidget* m_window;
    // The available area of the screen the window was placed on, and whether it still has to be
    // checked against the frame the window system draws.
    QRect m_fitArea;
    bool m_fitOnceFramed = false;
    // The window's size, without its frame, and its frame's place as asked for (nothing: centred).
    QSize m_wantedSize;
    std::optional<QPoint> m_wantedOrigin;
};

}  // namespace pelko::platform
