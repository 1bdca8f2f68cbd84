// A commit's end: the index written, the note of the states the working copy comes from, the slot
// switched to the new state and what it no longer uses given back; or, after a failure, what the
// commit was storing kept in the working copy and named.
#include "platform/guestdisk/GuestDiskStoreCommit.h"

#include "platform/files/SlashPath.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/VirtError.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelko::platform {

using namespace guest_disk;

void GuestDiskStoreCommit::finish(Written written) {
    // What the record names that is stored by now is no longer named once this state is current;
    // until then, the record names what either state leaves out.
    if (!m_changed && written == Written::changedSegments) {
        m_unstored.recordUnstored();
        return;
    }
    // Nothing more is stored: what this commit would have changed stays in the working copy.
    if (m_atLastGeneration) {
        if (!m_changed)
            return;
        m_unstored.recordStoredAnewAsUnstored(GuestDiskUnstoredReason::noMoreChanges);
        throw guestDiskError(m_disk.path(), "cannot be written: the disk has taken all the changes it can.");
    }
    // The bounds were kept entry by entry, so the index's length is known before it is made; it is
    // written a segment at a time, never held whole.
    if (m_state.indexBytes > m_bounds.indexBytes || m_state.items > m_bounds.items)
        throw indexFullError();
    m_unstored.recordUnstoredByEither();
    if (written == Written::everySegment)
        m_state.changedOutsideCommits();
    std::vector<GuestDiskIndexSegment> segments;
    std::vector<GuestDiskExtent> replaced;
    const auto table = writeIndex(segments, replaced);
    if (!table) {
        // Every entry was put only while a run took the index, so what is left is a state as
        // long as the current one or shorter, on a disk that held no run for it from the
        // start: new stamps alone are not worth failing a start, other changes are kept.
        if (!m_changed)
            return;
        m_unstored.recordStoredAnewAsUnstored(GuestDiskUnstoredReason::diskFull);
        throw diskFullError();
    }
    std::uint64_t length = 0;
    for (const GuestDiskIndexSegment& segment : segments)
        length += segment.extent.length;
    if (length != m_state.indexBytes)
        throw std::logic_error("The guest disk's index came out of another length than counted.");
    switchTo(*table, std::move(segments), replaced);
}

void GuestDiskStoreCommit::switchTo(const std::pair<GuestDiskExtent, GuestDiskDigest>& table,
                                    std::vector<GuestDiskIndexSegment> segments,
                                    const std::vector<GuestDiskExtent>& replaced) {
    m_disk.flush();
    GuestDiskSlot slot;
    slot.version = GuestDiskStoreFile::formatVersion;
    slot.generation = m_state.current ? m_state.current->first.generation + 1 : 1;
    slot.offset = table.first.offset;
    slot.length = table.first.length;
    slot.digest = table.second;
    const std::optional<int> currentIndex =
        m_state.current ? std::optional<int>(m_state.current->second) : std::nullopt;
    // The working copy comes from the state the disk is at whether or not the slot is written.
    GuestDiskSynced synced = noteSynced(slot);
    m_disk.switchTo(slot, currentIndex);
    m_switched = true;
    m_written.clear();
    m_released.push_back(m_state.indexExtent);
    m_released.insert(m_released.end(), replaced.begin(), replaced.end());
    m_state.current = std::pair(slot, currentIndex ? 1 - *currentIndex : 0);
    m_state.indexExtent = table.first;
    m_state.segments = std::move(segments);
    m_state.segmented = true;
    m_touched.clear();
    m_state.legacy = false;
    m_released.insert(m_released.end(), m_state.overlongExtents.begin(), m_state.overlongExtents.end());
    m_state.overlongExtents.clear();
    giveBack(m_released);
    try {
        m_unstored.recordUnstored();
    } catch (const VirtError& failure) {
        // The state is current: the record still names what either state left out.
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(failure.message()));
    }
    if (const int error = settleGuestDiskWorkingCopy(m_disk, synced))
        // The note still names this state beside the one before.
        qCWarning(guestDiskLog).noquote()
            << QString::fromStdString(terminalSafeText(noteUnwrittenError(error).message()));
}
bool GuestDiskStoreCommit::madeRoomForUnstored() const {
    return m_switched && m_unstored.anyForWantOfRoom();
}
GuestDiskSynced GuestDiskStoreCommit::noteSynced(const GuestDiskSlot& slot) const {
    GuestDiskSynced note;
    const std::optional<GuestDiskSlot> current =
        m_state.current ? std::optional(m_state.current->first) : std::nullopt;
    if (const int error = noteGuestDiskWorkingCopy(m_disk, m_root, current, slot, note))
        throw noteUnwrittenError(error);
    return note;
}

VirtError GuestDiskStoreCommit::noteUnwrittenError(int error) const {
    return guestDiskError(m_disk.path(),
                          "cannot be written: the note of the state its working copy comes from cannot be "
                          "written: " +
                              std::string(std::strerror(error)) + ".");
}

void GuestDiskStoreCommit::giveBack(const std::vector<GuestDiskExtent>& extents) {
    for (const GuestDiskExtent& extent : extents) {
        // A hole has no blocks to give back; its offset is the payload's.
        if (extent.hole())
            continue;
        m_state.space.release(extent);
        m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
    }
}

void GuestDiskStoreCommit::abandon() const {
    for (const GuestDiskExtent& extent : m_written)
        m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
}

void GuestDiskStoreCommit::keepAfterFailure(const std::set<std::string>& asked) noexcept {
    if (m_switched || m_unstored.recordsStoredAnew())
        return;
    try {
        // The whole folder asked for is named by what its top holds.
        std::vector<std::string> askedPaths;
        for (const std::string& path : asked) {
            if (isPlainRelativePath(path)) {
                askedPaths.push_back(path);
            } else if (path.empty()) {
                const OpenFolder* root = m_folders.folder("");
                if (const auto names = root ? root->readNames() : std::nullopt)
                    askedPaths.insert(askedPaths.end(), names->begin(), names->end());
            }
        }
        m_unstored.recordAfterFailure(askedPaths,
                                      [this](const std::string& path) { return stillHeld(path); });
    } catch (const std::exception& failure) {
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(failure.what()));
    }
}

bool GuestDiskStoreCommit::stillHeld(const std::string& path) {
    const auto [folderPath, name] = OpenFolderChain::split(path);
    const OpenFolder* parent = m_folders.folder(folderPath);
    if (parent && parent->entryStatus(std::string(name)))
        return true;
    // Gone, or under what is no folder now (a link): nothing of it is left to keep. Out of reach
    // otherwise (no descriptor left, no memory): still named, as it may well be there.
    return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
}
}  // namespace pelko::platform
