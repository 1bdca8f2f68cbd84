// The load rule every reader of "config.json" follows: decode, normalize, write back when changed.
#include "kit/bundle/VMConfigStore.h"

#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMError.h"

#include <cctype>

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

VMStoredConfig VMConfigStore::readFile(const std::filesystem::path& url) {
    const std::string text = readFileContents(url, fileSizeLimit);
    try {
        return VMStoredConfig::decodeJSON(text);
    } catch (const JSONCodingError& error) {
        // The decoder's sentence, which names the place in the text, goes on after the file's name.
        std::string why = error.what();
        if (!why.empty())
            why.front() = char(std::tolower(static_cast<unsigned char>(why.front())));
        throw JSONCodingError("Could not decode '" + url.string() + "': " + why);
    }
}

VMStoredConfig VMConfigStore::readRecord() const {
    auto config = readFile(m_layout.configURL());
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
