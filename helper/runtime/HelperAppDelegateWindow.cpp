// The VM window: built once while the VM starts, with the per-VM input settings applied, and its
// geometry and full-screen state kept in the bundle's record.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/HelperLog.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/runtime/WindowStateSaver.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "platform/settings/UserDefaults.h"

#include <QPointer>
#include <QTimer>

namespace pelko::helper {

void HelperAppDelegate::createWindow() {
    if (m_window) {
        m_vmView->setVirtualMachine(m_virtualMachine);
        return;
    }
    const auto state = persistedWindowState();
    m_window = std::make_unique<HelperWindow>(QString::fromStdString(m_vmName), state);
    m_window->setWindowDelegate(this);
    m_shouldEnterFullScreenOnShow = state && state->fullScreen;

    m_vmView = m_window->vmView();
    m_vmView->setAutomaticallyReconfiguresDisplay(true);
    m_vmView->setVirtualMachine(m_virtualMachine);

    m_vmView->setFileTransferDelegate(this);
    installToolbar();

    const HelperVMSettings settings(platform::UserDefaults::standard(), *m_vmBundleURL);
    m_vmView->setCapturesSystemKeys(settings.captureSystemKeys());
    m_helperToolbar->setCaptureSystemKeysEnabled(settings.captureSystemKeys());
    applyCaptureQuit(settings.captureQuit());
    m_helperToolbar->setCaptureQuitEnabled(m_captureQuitEnabled);
    applyCaptureHide(settings.captureHide());
    m_helperToolbar->setCaptureHideEnabled(m_captureHideEnabled);
    m_urlAlwaysAllowed = settings.openURLsAutomatically();
    m_helperToolbar->setOpenURLsAutomaticallyEnabled(m_urlAlwaysAllowed);

    m_statusOverlay = m_window->statusOverlay();
    m_window->fitAroundContent();
}

void HelperAppDelegate::installToolbar() {
    m_helperToolbar = std::make_unique<HelperToolbar>();
    m_helperToolbar->setDelegate(this);
    m_helperToolbar->setWindow(m_window.get());
    m_window->addToolBar(Qt::TopToolBarArea, m_helperToolbar->toolbar());
    // The mock window writes no setting, the arrangement included.
    if (m_isUITesting)
        m_helperToolbar->setItemIdentifiers(HelperToolbar::defaultItemIdentifiers());
    else
        m_helperToolbar->enableConfigurationAutosaving();
    if (m_menuBar)
        m_window->setMenuBar(m_menuBar);
    setupPopoverManager();
}

std::optional<PersistedWindowState> HelperAppDelegate::persistedWindowState() const {
    if (!m_layout || !m_configWriter)
        return std::nullopt;
    try {
        return PersistedWindowState::from(m_configWriter->load());
    } catch (const std::exception& error) {
        helperLog(
            QStringLiteral("PelkoVMHelper: Failed to load persisted window state: %1").arg(error.what()));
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
    // The VM takes the whole screen.
    if (m_helperToolbar)
        m_helperToolbar->toolbar()->setVisible(false);
    persistFullScreenFlag(true);
}

void HelperAppDelegate::windowDidExitFullScreen() {
    // Shown again once the window has its normal size back, so that the bar does not shrink the
    // full-screen content on its way out.
    const QPointer<HelperAppDelegate> self = this;
    QTimer::singleShot(0, this, [self] {
        if (self && self->m_helperToolbar && self->m_window && !self->m_window->isFullScreen())
            self->m_helperToolbar->toolbar()->setVisible(true);
    });
    persistFullScreenFlag(false);
}

}  // namespace pelko::helper
