/*
 * Stores what the sheet shows and emits the matching signal on each set, even when the value is
 * unchanged.
 */
#include "helper/ui/PortForwardPanelModel.h"

namespace pelko::helper {

void PortForwardPanelModel::setEntries(std::vector<kit::PortForwardConfig> entries) {
    m_entries = std::move(entries);
    emit entriesChanged();
}

void PortForwardPanelModel::setExternalError(std::optional<QString> error) {
    m_externalError = std::move(error);
    emit externalErrorChanged();
}

}  // namespace pelko::helper
