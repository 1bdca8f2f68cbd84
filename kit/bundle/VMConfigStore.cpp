// The load rule every reader of "config.json" follows: decode, normalize, write back when changed.
#include "kit/bundle/VMConfigStore.h"

#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMError.h"

namespace pelko::kit {

VMStoredConfig VMConfigStore::load() const {
    // Whoever reads the record is about to use the VM: a revert cut short is settled first.
    settleBundleLeftovers(m_layout);
    return readRecord();
}

VMStoredConfig VMConfigStore::loadLeavingLeftovers() const {
    finishBundleChanges(m_layout);
    return readRecord();
}

VMStoredConfig VMConfigStore::readRecord() const {
    auto config = VMStoredConfig::decodeJSON(readFileContents(m_layout.configURL(), fileSizeLimit));
    if (config.normalize(m_layout))
        save(config);
    return config;
}

void VMConfigStore::save(const VMStoredConfig& config) const {
    VMStoredConfig copy = config;
    copy.modifiedAt = currentDate();
    copy.normalize(m_layout);
    const std::string bytes = copy.encodeJSON();
    if (bytes.size() > fileSizeLimit)
        throw VMError("The VM's record " + m_layout.configURL().string() + " would be larger than " +
                      std::to_string(fileSizeLimit) + " bytes, which no reader accepts; it was not saved.");
    writeFileAtomically(m_layout.configURL(), bytes);
}

}  // namespace pelko::kit
