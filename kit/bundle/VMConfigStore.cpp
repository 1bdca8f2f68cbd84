// The load rule every reader of "config.json" follows: decode, normalize, write back when changed.
#include "kit/bundle/VMConfigStore.h"

#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/FileOperations.h"

namespace pelko::kit {

VMStoredConfig VMConfigStore::load() const {
    // Whoever reads the record is about to use the VM: a revert cut short is settled first.
    settleBundleLeftovers(m_layout);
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
