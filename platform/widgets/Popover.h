#pragma once
// A popover: a framed child widget of a window that points at an anchor widget from below (from
// above when the window has no room below). It is no Qt::Popup, whose input grab would fight a
// queue of popovers and the application's own key routing. Quick-dismiss popovers close themselves
// on a mouse-down outside them, as the user expects of a transient panel.

#include <QList>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace pelko::platform {

enum class PopoverBehavior {
    // Never closes by itself; its owner decides.
    applicationDefined,
    // Closes on a mouse-down anywhere outside it, in any window of the application.
    transient,
    // Closes on a mouse-down in its own window outside it.
    semiTransient,
};

class Popover : public QWidget {
    Q_OBJECT

public:
    static constexpr int arrowHeight = 8;
    static constexpr int arrowHalfWidth = 9;
    static constexpr int cornerRadius = 8;
    // Room kept free between the popover and the window's edges.
    static constexpr int windowMargin = 6;

    // The content is borrowed: the popover hands it back without a parent when it closes or ends.
    Popover(QWidget* content, PopoverBehavior behavior);
    ~Popover() override;

    PopoverBehavior behavior() const { return m_behavior; }
    QWidget* content() const { return m_content; }
    QWidget* anchor() const { return m_anchor; }
    bool isShown() const { return m_shown; }
    // Whether it opens upwards, above its anchor, for want of room below.
    bool isFlipped() const { return m_flipped; }

    // Shows it in the anchor's window under the anchor. An anchor that is the window itself puts
    // it under the top edge of the window's contents, centred, without an arrow.
    void showRelativeTo(QWidget* anchor);
    // Hides it, hands the content back, tells closed() and deletes itself later. Nothing when it
    // is not shown.
    void closePopover();
    // Widgets that open and close this popover themselves (the button it belongs to): a press on
    // one is no press outside, so that the click closes the popover instead of the press closing
    // it and the click opening it again.
    void setTogglingWidgets(const QList<QWidget*>& widgets);
    // Whether a place on the screen is over one of those widgets.
    bool overTogglingWidget(const QPointF& globalPosition) const;
    // Whether a place on the screen is over a widget that is shown.
    static bool isOver(const QWidget* widget, const QPointF& globalPosition);

signals:
    void closed();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void place();
    QRect anchorRectInWindow() const;
    bool containsGlobal(const QPointF& globalPosition) const;
    void releaseContent();

    QPointer<QWidget> m_content;
    PopoverBehavior m_behavior;
    QPointer<QWidget> m_anchor;
    QList<QPointer<QWidget>> m_togglingWidgets;
    QVBoxLayout* m_layout;
    bool m_shown = false;
    bool m_flipped = false;
    bool m_hasArrow = true;
    // Where the arrow's tip sits, from the popover's left edge.
    int m_arrowX = 0;
};

}  // namespace pelko::platform
