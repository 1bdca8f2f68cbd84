#pragma once
// What one commit leaves in the working copy rather than the disk, and what the record beside the
// disk (GuestDiskUnstored) says of it once the commit ends: the entries the record named when the
// commit began, the entries this commit does not store, and the entries it stores anew, which the
// record names instead when no state can hold them.

#include "platform/files/SlashPath.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/guestdisk/GuestDiskUnstored.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pelko::platform {

class GuestDiskUnstoredLedger {
public:
    // Reads the record beside `disk`; one that cannot be read is told in the log, and what it
    // named is then not known.
    explicit GuestDiskUnstoredLedger(const GuestDiskStoreFile& disk);

    // Hands `visit` what the record names that may be stored now ("" for the whole working copy
    // when the record cannot be read), so that what fits now is stored; the record is then written
    // anew as the commit ends, when it changes. An entry left out for what it is (a path or a
    // target too long, neither a file, a folder nor a link) stays so until it changes: unless it
    // lies at or under a path this commit looked at (`lookedAt`, none under another, "" for the whole
    // working copy), it stays named without a look, so a commit beside many such entries costs what
    // changed.
    void revisit(const SlashPathSet& lookedAt, const std::function<void(const std::string&)>& visit);

    // An entry this commit does not store, with everything under it. `error`: why it could not be
    // read (notRead). Told in the log when the record did not name it already, a few lines at
    // most each commit.
    void leaveUnstored(const std::string& path, GuestDiskUnstoredReason reason, int error = 0);
    // An entry this commit stores anew, given in path order: one under an entry given before is
    // held by it.
    void storeAnew(const std::string& path);

    // Something this commit does not store for want of room on the disk.
    bool anyForWantOfRoom() const;

    // The record names what this commit does not store: for a commit that made a new state
    // current, or that has nothing to write. Throws VirtError when the record cannot be written.
    void recordUnstored();
    // Until the new state is current the record names what either state does not hold.
    void recordUnstoredByEither();
    // No state can hold what this commit changes: the record names what it stores anew, for
    // `reason`, beside what either state does not hold.
    void recordStoredAnewAsUnstored(GuestDiskUnstoredReason reason);
    bool recordsStoredAnew() const { return m_recordsStoredAnew; }
    // After a failure that left no new state: the record names again what it named while
    // `stillHeld` says the working copy holds it, then what this commit does not store, what it
    // stores anew, and `asked`, the paths the commit was asked to look at.
    void recordAfterFailure(const std::vector<std::string>& asked,
                            const std::function<bool(const std::string&)>& stillHeld);

private:
    // Only a commit that looked again at what the record names knows what it should say now.
    bool recordChanges() const;
    // What this commit does not store: what it left out, and what the record still names unlooked at.
    std::vector<GuestDiskUnstoredEntry> unstored() const;
    std::vector<GuestDiskUnstoredEntry> unstoredByEither() const;
    void write(std::vector<GuestDiskUnstoredEntry> entries) const;

    const GuestDiskStoreFile& m_disk;
    // In path order, as the record is read.
    std::vector<GuestDiskUnstoredEntry> m_recorded;
    bool m_recordUnreadable = false;
    bool m_revisited = false;
    std::vector<GuestDiskUnstoredEntry> m_unstored;
    // The recorded entries named again without a look, by their place in m_recorded.
    std::vector<std::size_t> m_stillUnstored;
    std::vector<std::string> m_storedAnew;
    bool m_recordsStoredAnew = false;
    std::size_t m_told = 0;
};

}  // namespace pelko::platform
