// The load rule every reader of "config.json" follows: decode, normalize, write back when changed.
#include "kit/bundle/VMConfigStore.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/StagedBundleChange.h"

#include <filesystem>

namespace pelko::kit {

namespace {

// All that a change or a write cut short leaves in a bundle is hidden. Nearly every bundle has
// nothing hidden, and one listing tells, where each clean-up would list the folder again: a
// library of a thousand VMs is read at every start.
bool mayHoldLeftovers(const std::filesystem::path& bundle) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(bundle, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().native().starts_with('.'))
            return true;
    return bool(error);
}

}  // namespace

VMStoredConfig VMConfigStore::load() const {
    // Whoever reads the record is about to use the VM: a revert cut short is settled first.
    if (mayHoldLeftovers(m_layout.bundleURL())) {
        finishInterruptedBundleChanges(m_layout);
        removeAbandonedWriteTemporaries(m_layout.bundleURL());
    }
    auto config = VMStoredConfig::decodeJSON(readFileContents(m_layout.configURL(), fileSizeLimit));
    if (config.normalize(m_layout))
        save(config);
    return config;
}

void VMConfigStore::save(const VMStoredConfig& config) const {
    VMStoredConfig copy = config;
    copy.modifiedAt = currentDate();
    copy.normalize(m_layout);
    writeFileAtomically(m_layout.configURL(), copy.encodeJSON());
}

}  // namespace pelko::kit
