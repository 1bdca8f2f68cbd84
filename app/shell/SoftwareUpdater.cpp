/*
 * Caches an updater's can-check flag and lets a check through only while it is set.
 */
#include "app/shell/SoftwareUpdater.h"

namespace pelko::app {

CheckForUpdatesViewModel::CheckForUpdatesViewModel(SoftwareUpdater* updater, QObject* parent)
    : QObject(parent), m_updater(updater) {
    if (!m_updater)
        return;
    m_canCheckForUpdates = m_updater->canCheckForUpdates();
    connect(m_updater, &SoftwareUpdater::canCheckForUpdatesChanged, this, [this](bool canCheck) {
        // Stored before the signal, so a slot reading canCheckForUpdates() already gets the new
        // value.
        m_canCheckForUpdates = canCheck;
        emit canCheckForUpdatesChanged();
    });
}

void CheckForUpdatesViewModel::checkForUpdates() {
    if (m_updater && m_canCheckForUpdates)
        m_updater->checkForUpdates();
}

}  // namespace pelko::app
