/*
 * Holds the open sheet's list and signals when it is replaced.
 */
#include "helper/ui/SharedFolderPanelModel.h"

namespace pelko::helper {

// Signals for an equal list too, so a refused edit still refreshes the rows.
void SharedFolderPanelModel::setEntries(std::vector<SharedFolderEntry> entries) {
    m_entries = std::move(entries);
    emit entriesChanged();
}

}  // namespace pelko::helper
