#pragma once
// A sheet: a window-modal dialog on its parent's window, opened with open() so no nested event
// loop runs. However it ends (its own buttons, Escape, the window's close control), the owner
// hears it once through `onEnded`, and the keys go back to the window it covered if the sheet or
// an alert over it had them. The covered window's buttons read as the pointer now lies.

#include <QDialog>

#include <functional>

namespace pelko::platform {

class SheetWindow : public QDialog {
    Q_OBJECT

public:
    // Makes a sheet's content, given the function that closes the sheet.
    using ContentFactory = std::function<QWidget*(std::function<void()> close)>;

    // Takes `content` as its only child, sized to `contentSize`; the content's own minimum holds.
    SheetWindow(QWidget* parent, const QString& title, QWidget* content, QSize contentSize);
    // A sheet named `objectName` on the parent's window, opened at the content's preferred size.
    static SheetWindow* present(QWidget* parent, const QString& title, const QString& objectName,
                                const ContentFactory& makeContent, std::function<void()> onEnded);

    void setOnEnded(std::function<void()> onEnded) { m_onEnded = std::move(onEnded); }
    // While this answers false, Escape and the window's close control leave the sheet open.
    void setCanCancel(std::function<bool()> canCancel) { m_canCancel = std::move(canCancel); }
    // Opens the sheet on the parent's window, over it and within its screen's available area.
    void begin();
    // Closes it without telling `onEnded`, and deletes it once control is back in the event loop.
    void end();

    // QDialog routes Escape and the close control through here.
    void reject() override;

private:
    // Whether the keys last went to this sheet or to a window over it (its alerts).
    bool holdsTheKeys() const;
    // Gives the keys back to the window the sheet covered, when the sheet (or its alert) had them.
    void returnTheKeys();
    // The covered window's widgets that Qt still takes for under the pointer, though the pointer
    // left them while the sheet blocked the window (a menu's button), read as left.
    void forgetThePointerLeftMeanwhile();

    std::function<void()> m_onEnded;
    std::function<bool()> m_canCancel;
    bool m_ending = false;
    bool m_heldTheKeys = false;
};

}  // namespace pelko::platform
