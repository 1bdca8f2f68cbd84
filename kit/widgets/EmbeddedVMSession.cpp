// The windowed session: the shared lifecycle, with the window following the machine. Every
// widget is touched on the main thread only; the work of flash, screenshot and keys is queued
// there and finds the window through a weak reference, so that it does nothing once the
// session is gone.
#include "kit/widgets/EmbeddedVMSession.h"

#include "kit/bundle/VMConfigurationBuilder.h"
#include "kit/bundle/VMError.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSequentialAnimationGroup>

#include <time.h>

namespace pelko::kit {

using platform::DispatchQueue;
using platform::VirtualMachineView;
using SpecialKey = EmbeddedVMSession::SpecialKey;

namespace {

struct KeyStroke {
    Qt::Key qtKey;
    const char* character;
    // The Mac virtual key code, carried as the event's native key.
    quint32 virtualKeyCode;
};

KeyStroke keyStroke(SpecialKey key) {
    switch (key) {
        case SpecialKey::escape:
            return {Qt::Key_Escape, "\x1b", 53};
        case SpecialKey::returnKey:
            return {Qt::Key_Return, "\r", 36};
        case SpecialKey::tab:
            return {Qt::Key_Tab, "\t", 48};
        case SpecialKey::space:
            return {Qt::Key_Space, " ", 49};
    }
    // Reached only by a value outside the enumeration, which is then typed as a space.
    return {Qt::Key_Space, " ", 49};
}

// Milliseconds since the system started, the clock of input events.
ulong systemUptimeMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Both parts are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
    return ulong(now.tv_sec) * 1000 + ulong(now.tv_nsec / 1000000);
}

// A key-down and its key-up, handed straight to the view rather than through the window's
// event queue.
void sendSimpleKey(SpecialKey key, QWidget* view) {
    const KeyStroke stroke = keyStroke(key);
    // Read once, so that the press and the release carry the same time.
    const ulong timestamp = systemUptimeMilliseconds();
    const QString text = QString::fromLatin1(stroke.character);
    QKeyEvent down(QEvent::KeyPress, stroke.qtKey, Qt::NoModifier, 0, stroke.virtualKeyCode, 0, text);
    down.setTimestamp(timestamp);
    QKeyEvent up(QEvent::KeyRelease, stroke.qtKey, Qt::NoModifier, 0, stroke.virtualKeyCode, 0, text);
    up.setTimestamp(timestamp);
    // sendEvent returns only after the view has handled the event, which is why both events can
    // live on the stack and why the press is handled before the release.
    QCoreApplication::sendEvent(view, &down);
    QCoreApplication::sendEvent(view, &up);
}

// The deleter of the session's window pointer. The last reference may be dropped on any thread,
// but a widget has to be destroyed on the main one, so elsewhere the deletion is posted to the
// window's own event loop.
void deleteOnMain(EmbeddedVMWindow* window) {
    if (DispatchQueue::main().isCurrent())
        delete window;
    else
        window->deleteLater();
}

// The window's answer to a close: only the window of a stopped VM closes; any other asks the
// guest to shut down, and the window goes when the VM has ended.
bool closeRequested(VMSessionCore& core) {
    // The state is read before the stop is requested, so the answer describes the moment of the
    // close: a stop that ended at once would still refuse this close, and the next one would be
    // let through.
    const bool stopped = core.state() == VMSessionState::stopped;
    if (!stopped)
        core.requestStop(false, nullptr);
    return stopped;
}

void centerOnScreen(QWidget& window) {
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame with title bar and borders is what gets centered, and move() places that frame's
    // corner, so the two match. With no screen at all the window stays where it is.
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

}  // namespace

EmbeddedVMSession::EmbeddedVMSession(std::string name, const std::filesystem::path& bundleURL,
                                     VMFileLayout layout, const VMStoredConfig& storedConfig,
                                     const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder)
    : m_bundlePath(bundleURL.string()) {
    // The builder needs the layout and the label below needs the name, so both are used before the
    // core takes them over by move.
    auto configuration =
        VMConfigurationBuilder(layout, storedConfig).makeConfiguration(false, false, runtimeSharedFolder);
    const std::string queueLabel = "quenby.embedded." + name;
    m_core = VMSessionCore::make(std::move(name), std::move(layout), std::move(configuration), queueLabel);
    // The name is read back from the core because the parameter has been moved from by now.
    const auto [window, view] =
        DispatchQueue::main().sync([this] { return makeWindowAndView(m_core->name()); });
    m_window = std::shared_ptr<EmbeddedVMWindow>(window, deleteOnMain);
    m_view = view;
    // Comes last because the bindings take their weak references from m_core, m_window and m_view,
    // which all have to be set.
    DispatchQueue::main().sync([this] { configureUIBindings(); });
}

// Members are released in reverse order, so the session lets go of the window before it lets go of
// the core. Callbacks of the core that run after that find their weak window reference expired.
EmbeddedVMSession::~EmbeddedVMSession() = default;

// The caller takes ownership of the returned window. The view is kept by the session only as a
// QPointer, which turns null when the view is destroyed.
std::pair<EmbeddedVMWindow*, VirtualMachineView*> EmbeddedVMSession::makeWindowAndView(
    const std::string& name) {
    auto* window = new EmbeddedVMWindow;
    window->setGeometry(0, 0, 1024, 640);
    window->setWindowTitle(QString::fromStdString("Virtual Machine \u2013 " + name));
    auto* view = new VirtualMachineView;
    view->setAutomaticallyReconfiguresDisplay(true);
    window->setContentView(view);
    return {window, view};
}

// Ties the window and the core together in both directions. Each side's callbacks hold the other
// weakly: with strong references the core would keep the window alive and the window the core, and
// neither would be freed.
void EmbeddedVMSession::configureUIBindings() {
    const std::weak_ptr<VMSessionCore> core = m_core;
    const std::weak_ptr<EmbeddedVMWindow> window = m_window;
    const QPointer<VirtualMachineView> view = m_view;
    // The shared pointer owns the window, so Qt must not delete it on close as well.
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_window->shouldClose = [core] {
        const auto session = core.lock();
        // With the core gone there is no machine left to stop, so the close is allowed.
        return !session || closeRequested(*session);
    };
    m_window->willClose = [view] {
        if (view)
            view->setVirtualMachine(nullptr);
    };
    view->setVirtualMachine(m_core->virtualMachine());
    m_core->additions.didStart = [window] {
        if (const auto shown = window.lock()) {
            // The frame is known only once the window is on screen; it is centered as a whole.
            shown->show();
            centerOnScreen(*shown);
            shown->raise();
            shown->activateWindow();
        }
    };
    // The view lets go of the machine first, then the window is hidden rather than closed, so it
    // stays available to the session.
    m_core->additions.didEnd = [window, view] {
        if (view)
            view->setVirtualMachine(nullptr);
        if (const auto shown = window.lock(); shown && shown->isVisible())
            shown->hide();
    };
}

void EmbeddedVMSession::start(Completion completion) {
    m_core->start(std::move(completion));
}

void EmbeddedVMSession::suspend(Completion completion) {
    m_core->suspend(std::move(completion));
}

void EmbeddedVMSession::requestStop(bool force, Completion completion) {
    m_core->requestStop(force, std::move(completion));
}

void EmbeddedVMSession::bringToFront() {
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void EmbeddedVMSession::flashDisplay() {
    DispatchQueue::main().async([window = std::weak_ptr(m_window)] {
        const auto shown = window.lock();
        QWidget* content = shown ? shown->contentView() : nullptr;
        if (!content)
            return;
        // A child of the content view, so it covers the display and goes with it. Its size is
        // taken once and does not follow a resize during the flash.
        auto* flash = new QWidget(content);
        flash->setObjectName("flashOverlay");
        flash->setGeometry(content->rect());
        flash->setAutoFillBackground(true);
        QPalette palette = flash->palette();
        palette.setColor(QPalette::Window, Qt::white);
        flash->setPalette(palette);
        auto* effect = new QGraphicsOpacityEffect(flash);
        // Starts fully transparent, so that no solid white frame shows before the fade begins.
        effect->setOpacity(0);
        flash->setGraphicsEffect(effect);
        flash->show();
        flash->raise();

        // The group belongs to the overlay and takes over the two animations added to it. They run
        // one after the other: 120 ms up to white and 180 ms back, 300 ms in all.
        auto* animation = new QSequentialAnimationGroup(flash);
        auto* in = new QPropertyAnimation(effect, "opacity");
        in->setDuration(120);
        in->setStartValue(0.0);
        in->setEndValue(1.0);
        auto* out = new QPropertyAnimation(effect, "opacity");
        out->setDuration(180);
        out->setStartValue(1.0);
        out->setEndValue(0.0);
        animation->addAnimation(in);
        animation->addAnimation(out);
        // Removing the overlay also removes its effect and the group. It has to be deferred, since
        // the group is still emitting this signal when the slot is called.
        QObject::connect(animation, &QAbstractAnimation::finished, flash, &QObject::deleteLater);
        animation->start();
    });
}

void EmbeddedVMSession::captureScreenshot(platform::Completion<QImage> completion) {
    using ImageResult = platform::Result<QImage>;
    // The completion runs on the main queue, once on each path: with the first thing found
    // missing, or with the image.
    DispatchQueue::main().async([window = std::weak_ptr(m_window), completion = std::move(completion)] {
        const auto shown = window.lock();
        QWidget* content = shown ? shown->contentView() : nullptr;
        if (!content)
            return completion(ImageResult::failure(VMError("No content view available for screenshot.")));
        const qreal ratio = content->devicePixelRatioF();
        QPixmap bitmap;
        // An empty view leaves the pixmap null, which the next check reports as an error.
        if (!content->size().isEmpty())
            bitmap = QPixmap(content->size() * ratio);
        if (bitmap.isNull())
            return completion(ImageResult::failure(VMError("Unable to prepare bitmap for screenshot.")));
        // The pixmap is sized in device pixels but painted in the view's own units: at a ratio of
        // 2, a 1024 by 640 view gives 2048 by 1280 pixels. Without this line the view would fill
        // only a quarter of it.
        bitmap.setDevicePixelRatio(ratio);
        // A new pixmap has undefined contents, so whatever the view leaves unpainted comes out
        // black.
        bitmap.fill(Qt::black);
        content->render(&bitmap);
        const QImage image = bitmap.toImage();
        if (image.isNull())
            return completion(ImageResult::failure(VMError("Failed to capture screenshot image.")));
        completion(ImageResult::success(image));
    });
}

void EmbeddedVMSession::sendSpecialKey(SpecialKey key) {
    DispatchQueue::main().async([window = std::weak_ptr(m_window), view = QPointer(m_view), key] {
        // Checked when the block runs, not when it is queued, since the session may go in between.
        // A key for a vanished window is dropped without notice.
        if (!window.lock() || !view)
            return;
        view->setFocus(Qt::OtherFocusReason);
        sendSimpleKey(key, view);
    });
}

// Gives the same answer as the window's own shouldClose callback, with the same side effect:
// asking about a VM that has not stopped requests its stop.
bool EmbeddedVMSession::windowShouldClose() {
    return closeRequested(*m_core);
}

void EmbeddedVMSession::windowWillClose() {
    if (m_view)
        m_view->setVirtualMachine(nullptr);
}

void EmbeddedVMSession::guestDidStop(platform::VirtualMachine& virtualMachine) {
    m_core->guestDidStop(virtualMachine);
}

void EmbeddedVMSession::didStopWithError(platform::VirtualMachine& virtualMachine, std::exception_ptr error) {
    m_core->didStopWithError(virtualMachine, std::move(error));
}

}  // namespace pelko::kit
