#pragma once
// The helper window's one popover manager: at most one popover on screen, the rest waiting in a
// queue. Contents that need an answer are never pushed aside and go first when one closes; a shown
// quick-dismiss content is replaced by a newer one of its class and closed by one of another
// class; a waiting one is dropped when a newer one of its class arrives. Every content that leaves
// has its close callback called exactly once, whichever way it leaves. Main thread only.

#include "helper/ui/PopoverContent.h"

#include <QKeyEvent>
#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QMouseEvent;

namespace pelko::platform {
class Popover;
}

namespace pelko::helper {

class PopoverManager : public QObject {
    Q_OBJECT

public:
    // The view a popover points at, by toolbar item identifier; nullptr when there is none.
    using AnchorViewResolver = std::function<QWidget*(const QString& identifier)>;

    // A content that needs an answer and finds no anchor is shown on `window`, under its top edge.
    explicit PopoverManager(QWidget* window, QObject* parent = nullptr);
    ~PopoverManager() override;

    void setAnchorViewResolver(AnchorViewResolver resolver) { m_anchorViewResolver = std::move(resolver); }
    // The views that open and close the contents of an anchor themselves, by the anchor's
    // identifier: a press on one does not close such a content, whose view's click decides.
    using TogglingViewsResolver = std::function<QList<QWidget*>(const QString& identifier)>;
    void setTogglingViewsResolver(TogglingViewsResolver resolver) {
        m_togglingViewsResolver = std::move(resolver);
    }
    // Told true when the manager becomes active (something shown or waiting), false when idle.
    void setOnActiveStateChanged(std::function<void(bool)> hook) { m_onActiveStateChanged = std::move(hook); }

    // Shows the content now, queues it, or does nothing (not even keeping `onClose`) when it is
    // already shown or waiting. The manager holds the content until it leaves.
    void show(std::shared_ptr<PopoverContent> content, std::function<void()> onClose = {});
    // Removes the content whether shown or waiting; nothing for one the manager does not hold.
    void dismiss(const PopoverContent* content);
    bool contains(const PopoverContent* content) const;
    // Closes the shown content and moves on to the next; nothing when none is shown.
    void dismissPresented();

    bool isActive() const { return m_presented.has_value() || !m_queue.empty(); }
    // The content counted as shown (also when it found no anchor), else nullptr.
    PopoverContent* presentedContent() const;
    // The popover on screen, else nullptr.
    platform::Popover* presentedPopover() const;

    // Key routing for a key-down: true when the key is taken (the content answered, or a content
    // that needs an answer was closed by it).
    bool routeKeyDown(int key);
    // Mouse routing for a left or right mouse-down at a place on the screen; the press goes on to
    // its target whatever happens here. A press on the item of a content waiting behind a question
    // closes the question and brings that content up.
    void routeMouseDown(const QPointF& globalPosition);
    // Whether the last mouse-down brought this content up from the queue: the click of the item
    // pressed then opens it rather than closing what it toggles.
    bool shownByLastPress(const PopoverContent* content) const;

    // The two hooks for the application object; they hold the manager weakly.
    std::function<bool(const QKeyEvent&)> keyRouting();
    std::function<void(QMouseEvent*)> mouseRouting();

private:
    struct StackEntry {
        std::shared_ptr<PopoverContent> content;
        // Null until shown, and when no anchor was found.
        QPointer<platform::Popover> popover;
        std::function<void()> onClose;
    };

    void present(StackEntry& entry);
    // Closes the shown content without moving on: detach, close, clear, close callback.
    void dismissPresentedInternal();
    // The first waiting content that needs an answer, else the first one; `preferred` before
    // them when it waits.
    void presentNextFromQueue(const PopoverContent* preferred = nullptr);
    // The waiting content whose item a press at that place is on, else nullptr.
    const PopoverContent* waitingContentPressed(const QPointF& globalPosition) const;
    void popoverDidClose(platform::Popover* popover);
    void closeDetached(StackEntry& entry);
    // Calls the close callback and lets go of the content on the next turn of the event loop, so
    // a content that answered from its own button is not deleted under it.
    void finish(StackEntry entry);
    void becameIdleIfSo();

    QPointer<QWidget> m_window;
    AnchorViewResolver m_anchorViewResolver;
    TogglingViewsResolver m_togglingViewsResolver;
    std::function<void(bool)> m_onActiveStateChanged;
    std::optional<StackEntry> m_presented;
    std::deque<StackEntry> m_queue;
    std::weak_ptr<PopoverContent> m_shownByLastPress;
};

}  // namespace pelko::helper
