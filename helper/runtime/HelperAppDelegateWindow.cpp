// The VM window: built once while the VM starts, with the per-VM input settings applied, shown
// once the VM runs, closed only by way of a suspend, and its geometry and full-screen state kept
// in the bundle's record.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/runtime/WindowStateSaver.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "platform/settings/UserDefaults.h"
#include "platform/text/ByteText.h"

#include <QAction>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>

namespace pelko::helper {

void HelperAppDelegate::createWindow() {
    if (m_window) {
        m_vmView->setVirtualMachine(virtualMachine());
        return;
    }
    setupMenuBar();
    const auto state = persistedWindowState();
    m_window = std::make_unique<HelperWindow>(QString::fromStdString(m_vmName), state);
    m_window->setWindowDelegate(this);
    m_shouldEnterFullScreenOnShow = state && state->fullScreen;

    m_vmView = m_window->vmView();
    m_vmView->setAutomaticallyReconfiguresDisplay(true);
    m_vmView->setVirtualMachine(virtualMachine());

    m_vmView->setFileTransferDelegate(this);
    installToolbar();

    const HelperVMSettings settings(platform::UserDefaults::standard(), *m_vmBundleURL);
    m_vmView->setCapturesSystemKeys(settings.captureSystemKeys());
    helperToolbar()->setCaptureSystemKeysEnabled(settings.captureSystemKeys());
    applyCaptureQuit(settings.captureQuit());
    helperToolbar()->setCaptureQuitEnabled(m_captureQuitEnabled);
    applyCaptureHide(settings.captureHide());
    helperToolbar()->setCaptureHideEnabled(m_captureHideEnabled);
    m_toolbarAdapter->setURLAlwaysAllowed(settings.openURLsAutomatically());

    m_statusOverlay = m_window->statusOverlay();
    m_window->fitAroundContent();
}

void HelperAppDelegate::presentWindow() {
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    if (m_shouldEnterFullScreenOnShow) {
        m_shouldEnterFullScreenOnShow = false;
        QPointer<HelperWindow> window = m_window.get();
        platform::DispatchQueue::main().async([window] {
            if (window)
                window->showFullScreen();
        });
    }
}

void HelperAppDelegate::installToolbar() {
    if (m_menuBar) {
        m_window->setMenuBar(m_menuBar);
        // A hidden bar's items take no shortcut: held by the window as well, they keep theirs
        // (F11 above all) while full screen hides the bar.
        for (QAction* item : m_menuBar->findChildren<QAction*>())
            if (!item->menu() && !item->isSeparator())
                m_window->addAction(item);
    }
    m_toolbarAdapter->install(*m_window, m_isUITesting);
}

bool HelperAppDelegate::windowShouldClose() {
    if (m_isUITesting || state() == State::stopped || state() == State::failed)
        return true;
    if (state() == State::running)
        m_lifecycle->suspend();
    return false;
}

void HelperAppDelegate::windowWillClose() {
    if (m_windowStateSaver)
        m_windowStateSaver->cancelPendingSave();
    if (m_vmView)
        m_vmView->setVirtualMachine(nullptr);
}

std::optional<PersistedWindowState> HelperAppDelegate::persistedWindowState() const {
    if (!layout() || !m_configWriter)
        return std::nullopt;
    try {
        return PersistedWindowState::from(m_configWriter->load());
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to load persisted window state: %1")
                      .arg(platform::textOfBytes(error.what())));
        return std::nullopt;
    }
}

void HelperAppDelegate::schedulePersistWindowState() {
    if (m_isUITesting || !m_window || !m_windowStateSaver || m_window->isFullScreen())
        return;
    const QSize content = m_window->contentSize();
    if (content.width() < PersistedWindowState::minimumSide ||
        content.height() < PersistedWindowState::minimumSide)
        return;
    // Screens here carry no stable number, so none is saved with the geometry.
    m_windowStateSaver->scheduleGeometrySave({.width = double(content.width()),
                                              .height = double(content.height()),
                                              .x = double(m_window->x()),
                                              .y = double(m_window->y())});
}

void HelperAppDelegate::persistFullScreenFlag(bool fullScreen) {
    if (m_isUITesting || !m_vmBundleURL || !m_windowStateSaver)
        return;
    m_windowStateSaver->persistFullScreenFlag(fullScreen);
}

void HelperAppDelegate::windowWillEnterFullScreen() {
    // The VM takes the whole screen: no bar stays above it.
    if (helperToolbar())
        helperToolbar()->toolbar()->setVisible(false);
    if (m_menuBar)
        m_menuBar->setVisible(false);
    updateFullScreenMenuItem();
    persistFullScreenFlag(true);
}

void HelperAppDelegate::windowDidExitFullScreen() {
    // Shown again once the window has its normal size back, so that the bars do not shrink the
    // full-screen content on its way out, and together, so that the VM view changes size once.
    QTimer::singleShot(0, this, [this] {
        if (!m_window || m_window->isFullScreen())
            return;
        if (m_menuBar)
            m_menuBar->setVisible(true);
        if (helperToolbar())
            helperToolbar()->toolbar()->setVisible(true);
    });
    updateFullScreenMenuItem();
    persistFullScreenFlag(false);
}

}  // namespace pelko::helper
