#pragma once
// Reads and writes one bundle's "config.json". Keeps no cache: every load reads the file and
// every save replaces it whole and atomically, so between processes the last save wins.

#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMStoredConfig.h"

namespace pelko::kit {

class VMConfigStore {
public:
    // A record is a few KiB; 1 MiB holds thousands of port forwards (about 140 bytes each) or
    // hundreds of shared folders with paths of the longest kind (4096 bytes). A larger file is
    // refused before it is read, so a bundle from someone else cannot stall every reader of its
    // record (the library's listing among them) with a huge one.
    static constexpr std::size_t fileSizeLimit = 1 << 20;

    explicit VMConfigStore(VMFileLayout layout) : m_layout(std::move(layout)) {}

    // Finishes a snapshot revert or an installation that was cut short (StagedBundleChange) and
    // removes the temporary files of writes cut short (writeFileAtomically), then reads, decodes
    // and normalizes the record; writes it back at once when normalizing changed it. The returned
    // record keeps the "modifiedAt" that was read. Read errors (FileSystemError, also for what is
    // no regular file of at most `fileSizeLimit` bytes), decoding errors (JSONCodingError) and
    // write-back errors pass through.
    VMStoredConfig load() const;
    // The same, leaving the snapshots and temporaries cut short for removeBundleLeftovers or the
    // next load(): for readers that show what they read at once (the library, a listing, a
    // status report).
    VMStoredConfig loadLeavingLeftovers() const;

    // Writes a normalized copy stamped with the current time; the caller's value is untouched.
    // A record that would not be read back (larger than `fileSizeLimit`) is not written: VMError
    // "The VM's record <path> would be larger than <limit> bytes, which no reader accepts; it was
    // not saved."
    void save(const VMStoredConfig& config) const;

    const VMFileLayout& layout() const { return m_layout; }

    // Reads and decodes a record file (a bundle's "config.json", a snapshot's copy of one) as it
    // is, at most `fileSizeLimit` bytes. A decoding error is a JSONCodingError that names the file:
    // "Could not decode '<path>': <why>."
    static VMStoredConfig readFile(const std::filesystem::path& url);

private:
    VMStoredConfig readRecord() const;

    VMFileLayout m_layout;
};

}  // namespace pelko::kit
