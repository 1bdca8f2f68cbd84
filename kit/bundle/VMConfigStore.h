#pragma once
// Reads and writes one bundle's "config.json". Keeps no cache: every load reads the file and
// every save replaces it whole and atomically, so between processes the last save wins.

#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMStoredConfig.h"

namespace pelko::kit {

class VMConfigStore {
public:
    // Far above any record, even one with hundreds of shared folders and forwards.
    static constexpr std::size_t fileSizeLimit = 64 << 20;

    explicit VMConfigStore(VMFileLayout layout) : m_layout(std::move(layout)) {}

    // Finishes a snapshot revert or an installation that was cut short (StagedBundleChange) and
    // removes the temporary files of writes cut short (writeFileAtomically), then reads, decodes
    // and normalizes the record; writes it back at once when normalizing changed it. The returned
    // record keeps the "modifiedAt" that was read. Read errors (FileSystemError, also for what is
    // no regular file of at most `fileSizeLimit` bytes), decoding errors (JSONCodingError) and
    // write-back errors pass through.
    VMStoredConfig load() const;

    // Writes a normalized copy stamped with the current time; the caller's value is untouched.
    void save(const VMStoredConfig& config) const;

    const VMFileLayout& layout() const { return m_layout; }

private:
    VMFileLayout m_layout;
};

}  // namespace pelko::kit
