// Contents are compared by identity and kinds by dynamic class, as the queue rules need.
#include "helper/ui/PopoverManager.h"

#include "platform/widgets/Popover.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <typeinfo>

namespace pelko::helper {

namespace {

bool isQuickDismiss(const PopoverContent& content) {
    return content.dismissBehavior() != PopoverDismissBehavior::requiresExplicitAction;
}

// Compares the exact class behind the reference, so a class derived from another is a different
// kind.
bool sameKind(const PopoverContent& a, const PopoverContent& b) {
    return typeid(a) == typeid(b);
}

platform::PopoverBehavior popoverBehavior(PopoverDismissBehavior behavior) {
    switch (behavior) {
        case PopoverDismissBehavior::requiresExplicitAction:
            return platform::PopoverBehavior::applicationDefined;
        case PopoverDismissBehavior::transient:
            return platform::PopoverBehavior::transient;
        case PopoverDismissBehavior::semiTransient:
            return platform::PopoverBehavior::semiTransient;
    }
    return platform::PopoverBehavior::applicationDefined;
}

// Keys that only change modifiers are no key-downs of their own.
bool isModifierOnly(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
            return true;
        default:
            return false;
    }
}

}  // namespace

PopoverManager::PopoverManager(QWidget* window, QObject* parent) : QObject(parent), m_window(window) {}

// Closes the popover without running close callbacks or reporting the state; waiting contents are
// simply released.
PopoverManager::~PopoverManager() {
    if (m_presented)
        closeDetached(*m_presented);
}

bool PopoverManager::contains(const PopoverContent* content) const {
    if (m_presented && m_presented->content.get() == content)
        return true;
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [content](const StackEntry& entry) { return entry.content.get() == content; });
}

PopoverContent* PopoverManager::presentedContent() const {
    return m_presented ? m_presented->content.get() : nullptr;
}

platform::Popover* PopoverManager::presentedPopover() const {
    return m_presented ? m_presented->popover.data() : nullptr;
}

// A content that needs an answer is never displaced; whatever comes later waits. A quick one gives
// way to any newcomer and replaces an older one of its own kind, shown or waiting. With a question
// up and one icon chooser waiting, showing a second chooser ends the first and queues the second.
void PopoverManager::show(std::shared_ptr<PopoverContent> content, std::function<void()> onClose) {
    if (!content)
        return;
    // Taken before anything is dismissed, so that replacing one content by another does not report
    // the active state again.
    const bool wasActive = isActive();
    if (contains(content.get()))
        return;

    if (m_presented && isQuickDismiss(*m_presented->content) && sameKind(*m_presented->content, *content))
        dismissPresentedInternal();

    if (isQuickDismiss(*content)) {
        const auto waiting = std::find_if(m_queue.begin(), m_queue.end(), [&](const StackEntry& entry) {
            return isQuickDismiss(*entry.content) && sameKind(*entry.content, *content);
        });
        if (waiting != m_queue.end()) {
            // Moved out and erased before its close callback runs, because the callback may change
            // the queue and invalidate the iterator.
            StackEntry dropped = std::move(*waiting);
            m_queue.erase(waiting);
            finish(std::move(dropped));
        }
    }

    if (m_presented) {
        if (!isQuickDismiss(*m_presented->content)) {
            m_queue.push_back(StackEntry{std::move(content), nullptr, std::move(onClose)});
            return;
        }
        dismissPresentedInternal();
    }

    // A close callback above may have shown something meanwhile; this content then waits.
    if (m_presented) {
        m_queue.push_back(StackEntry{std::move(content), nullptr, std::move(onClose)});
        return;
    }
    // Recorded before it is presented, so that code called while the popover comes up already
    // finds it as the presented content.
    m_presented = StackEntry{std::move(content), nullptr, std::move(onClose)};
    present(*m_presented);
    if (!wasActive && m_onActiveStateChanged)
        m_onActiveStateChanged(true);
}

void PopoverManager::present(StackEntry& entry) {
    QWidget* anchor =
        m_anchorViewResolver ? m_anchorViewResolver(entry.content->preferredToolbarAnchor()) : nullptr;
    // Shown on the window rather than counted as shown while invisible, so that the next key does
    // not close a question nobody could see.
    if (!anchor && !isQuickDismiss(*entry.content))
        anchor = m_window;
    // Quick content without an anchor stays the presented one but has no popover.
    if (!anchor)
        return;
    auto* popover = new platform::Popover(entry.content->contentView(),
                                          popoverBehavior(entry.content->dismissBehavior()));
    connect(popover, &platform::Popover::closed, this, [this, popover] { popoverDidClose(popover); });
    // Stored before showing, since popoverDidClose() recognises its entry by this pointer.
    entry.popover = popover;
    if (m_togglingViewsResolver)
        popover->setTogglingWidgets(m_togglingViewsResolver(entry.content->preferredToolbarAnchor()));
    popover->showRelativeTo(anchor);
}

void PopoverManager::closeDetached(StackEntry& entry) {
    if (!entry.popover)
        return;
    // Disconnected first, or the close would come back through popoverDidClose() and be handled as
    // the user's.
    disconnect(entry.popover, nullptr, this, nullptr);
    entry.popover->closePopover();
    entry.popover = nullptr;
}

// Takes the entry by value, so that the callback can show or dismiss contents without touching the
// one being finished.
void PopoverManager::finish(StackEntry entry) {
    closeDetached(entry);
    if (entry.onClose)
        entry.onClose();
    // Keeps the content alive until the event loop turns again, because the dismissal may have
    // come from one of its own methods, still running.
    QMetaObject::invokeMethod(
        this, [content = std::move(entry.content)] {}, Qt::QueuedConnection);
}

void PopoverManager::dismissPresentedInternal() {
    if (!m_presented)
        return;
    // Cleared before the callback runs, so that a content shown from there finds the place free.
    // Bringing up the next one is left to the caller.
    StackEntry entry = std::move(*m_presented);
    m_presented.reset();
    finish(std::move(entry));
}

// Takes the preferred content if it waits, else the first that needs an answer, else the oldest.
// With a chooser and then a question waiting, the question comes first unless the chooser is
// preferred. Null matches no entry, as show() refuses null contents.
void PopoverManager::presentNextFromQueue(const PopoverContent* preferred) {
    if (m_queue.empty() || m_presented)
        return;
    auto next = std::find_if(m_queue.begin(), m_queue.end(), [preferred](const StackEntry& entry) {
        return entry.content.get() == preferred;
    });
    if (next == m_queue.end())
        next = std::find_if(m_queue.begin(), m_queue.end(),
                            [](const StackEntry& entry) { return !isQuickDismiss(*entry.content); });
    if (next == m_queue.end())
        next = m_queue.begin();
    m_presented = std::move(*next);
    m_queue.erase(next);
    present(*m_presented);
}

void PopoverManager::becameIdleIfSo() {
    if (!isActive() && m_onActiveStateChanged)
        m_onActiveStateChanged(false);
}

void PopoverManager::dismissPresented() {
    if (!m_presented)
        return;
    dismissPresentedInternal();
    // The next content comes up before the idle check, so that moving from one to the next is not
    // reported as idle.
    presentNextFromQueue();
    becameIdleIfSo();
}

void PopoverManager::popoverDidClose(platform::Popover* popover) {
    // Ignores a popover that is no longer the presented one.
    if (!m_presented || !m_presented->popover || m_presented->popover != popover)
        return;
    StackEntry entry = std::move(*m_presented);
    m_presented.reset();
    // It has closed already, so finish() must not close it again.
    entry.popover = nullptr;
    finish(std::move(entry));
    presentNextFromQueue();
    becameIdleIfSo();
}

void PopoverManager::dismiss(const PopoverContent* content) {
    if (m_presented && m_presented->content.get() == content) {
        dismissPresented();
        return;
    }
    const auto waiting = std::find_if(m_queue.begin(), m_queue.end(), [content](const StackEntry& entry) {
        return entry.content.get() == content;
    });
    if (waiting == m_queue.end())
        return;
    StackEntry entry = std::move(*waiting);
    m_queue.erase(waiting);
    // The close callback runs although this content was never on screen.
    finish(std::move(entry));
    becameIdleIfSo();
}

// True means the key is used up. A question takes every key except bare modifiers, and one it does
// not handle closes it; a quick content lets unhandled keys through and stays.
bool PopoverManager::routeKeyDown(int key) {
    if (!m_presented || isModifierOnly(key))
        return false;
    // A reference of its own, because the handler may dismiss the content.
    const std::shared_ptr<PopoverContent> content = m_presented->content;
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && content->handleEnterKey())
        return true;
    if (key == Qt::Key_Escape && content->handleEscapeKey())
        return true;
    if (isQuickDismiss(*content))
        return false;
    // The key may have been the answer that already closed the content.
    if (m_presented && m_presented->content == content)
        dismissPresented();
    return true;
}

const PopoverContent* PopoverManager::waitingContentPressed(const QPointF& globalPosition) const {
    if (!m_togglingViewsResolver)
        return nullptr;
    // Goes in queue order, so the oldest wins when several contents share an item.
    for (const StackEntry& entry : m_queue) {
        const QList<QWidget*> items = m_togglingViewsResolver(entry.content->preferredToolbarAnchor());
        if (std::any_of(items.begin(), items.end(),
                        [&](const QWidget* item) { return platform::Popover::isOver(item, globalPosition); }))
            return entry.content.get();
    }
    return nullptr;
}

bool PopoverManager::shownByLastPress(const PopoverContent* content) const {
    return content && m_shownByLastPress.lock().get() == content;
}

void PopoverManager::routeMouseDown(const QPointF& globalPosition) {
    // Holds for one press only; each new press starts without it.
    m_shownByLastPress.reset();
    if (!m_presented || isQuickDismiss(*m_presented->content))
        return;
    if (platform::Popover* popover = m_presented->popover; popover && popover->isShown()) {
        const QPoint point = globalPosition.toPoint();
        // Inside the rectangle is not enough, as another window may cover the popover there.
        const bool overPopover = popover->rect().contains(popover->mapFromGlobal(point));
        if (overPopover && QApplication::topLevelAt(point) == popover->window())
            return;
        // The item the content belongs to closes it with its own click.
        if (popover->overTogglingWidget(globalPosition))
            return;
    }
    // The item of a waiting content asks for that content: it comes up in place of the question,
    // ahead of anything else waiting, and the item's click leaves it open.
    const PopoverContent* wanted = waitingContentPressed(globalPosition);
    dismissPresentedInternal();
    presentNextFromQueue(wanted);
    // Checked again, because the close callback may have shown something else, and then the wanted
    // content still waits.
    if (wanted && m_presented && m_presented->content.get() == wanted)
        m_shownByLastPress = m_presented->content;
    becameIdleIfSo();
}

std::function<bool(const QKeyEvent&)> PopoverManager::keyRouting() {
    // The guarded pointer lets the function outlive the manager; it then reports keys as not
    // handled.
    return [manager = QPointer<PopoverManager>(this)](const QKeyEvent& event) {
        return manager && manager->routeKeyDown(event.key());
    };
}

std::function<void(QMouseEvent*)> PopoverManager::mouseRouting() {
    return [manager = QPointer<PopoverManager>(this)](QMouseEvent* event) {
        if (manager)
            manager->routeMouseDown(event->globalPosition());
    };
}

}  // namespace pelko::helper
