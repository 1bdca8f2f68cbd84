// What a commit leaves out of the disk, and the record beside the disk that names it.
#include "platform/guestdisk/GuestDiskUnstoredLedger.h"

#include "platform/files/SlashPath.h"
#include "platform/guestdisk/GuestDiskStoreState.h"
#include "platform/text/TerminalText.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace pelko::platform {

namespace {

std::string reasonSentence(GuestDiskUnstoredReason reason, int error) {
    switch (reason) {
        case GuestDiskUnstoredReason::pathTooLong:
            return "its path is longer than any the disk keeps.";
        case GuestDiskUnstoredReason::targetTooLong:
            return "its target is longer than any the disk keeps.";
        case GuestDiskUnstoredReason::diskFull:
            return "the disk is full.";
        case GuestDiskUnstoredReason::notRead:
            return "it cannot be read: " + std::string(std::strerror(error)) + ".";
        case GuestDiskUnstoredReason::notStorable:
            return "it is neither a file, a folder nor a link.";
        default:
            return "the guest holds more files than the disk can list.";
    }
}

}  // namespace

GuestDiskUnstoredLedger::GuestDiskUnstoredLedger(const GuestDiskStoreFile& disk) : m_disk(disk) {
    std::string problem;
    auto recorded = readGuestDiskUnstored(disk.path(), &problem);
    if (!recorded)
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The record '" + guestDiskUnstoredRecord(disk.path()).string() + "' of what the disk image '" +
            disk.path().string() + "' left out cannot be read: " + problem +
            " The whole working copy is written again."));
    m_recordUnreadable = !recorded;
    m_recorded = recorded ? std::move(*recorded) : std::vector<GuestDiskUnstoredEntry>{};
}

void GuestDiskUnstoredLedger::revisit(const std::function<void(const std::string&)>& visit) {
    m_revisited = true;
    // What was left out is not known: all of it is looked at, and the record written anew.
    if (m_recordUnreadable)
        visit("");
    for (const GuestDiskUnstoredEntry& entry : m_recorded)
        visit(entry.path);
}

void GuestDiskUnstoredLedger::leaveUnstored(const std::string& path, GuestDiskUnstoredReason reason,
                                            int error) {
    // Told once, when first left out; a few lines at most each commit.
    constexpr std::size_t toldEachCommit = 10;
    const bool known = std::any_of(m_recorded.begin(), m_recorded.end(),
                                   [&](const GuestDiskUnstoredEntry& entry) { return entry.path == path; });
    if (!known && m_told++ < toldEachCommit)
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(
            terminalSafeText("The disk image '" + m_disk.path().string() + "' does not store '" + path +
                             "', which stays in the guest's working copy: " + reasonSentence(reason, error)));
    m_unstored.push_back({path, reason});
}

void GuestDiskUnstoredLedger::storeAnew(const std::string& path) {
    // A folder kept keeps what is under it, so a new tree costs one path, not one for each entry.
    if (m_storedAnew.empty() || !isAtOrUnder(path, m_storedAnew.back()))
        m_storedAnew.push_back(path);
}

bool GuestDiskUnstoredLedger::anyForWantOfRoom() const {
    return std::any_of(m_unstored.begin(), m_unstored.end(), [](const GuestDiskUnstoredEntry& entry) {
        return entry.reason == GuestDiskUnstoredReason::diskFull;
    });
}

bool GuestDiskUnstoredLedger::recordChanges() const {
    return m_revisited && (m_unstored != m_recorded || m_recordUnreadable);
}

std::vector<GuestDiskUnstoredEntry> GuestDiskUnstoredLedger::unstoredByEither() const {
    std::vector<GuestDiskUnstoredEntry> entries = m_recorded;
    entries.insert(entries.end(), m_unstored.begin(), m_unstored.end());
    return entries;
}

void GuestDiskUnstoredLedger::recordUnstored() {
    if (recordChanges())
        write(m_unstored);
}

void GuestDiskUnstoredLedger::recordUnstoredByEither() {
    if (recordChanges())
        write(unstoredByEither());
}

void GuestDiskUnstoredLedger::recordStoredAnewAsUnstored(GuestDiskUnstoredReason reason) {
    std::vector<GuestDiskUnstoredEntry> entries = unstoredByEither();
    for (const std::string& path : m_storedAnew)
        entries.push_back({path, reason});
    write(std::move(entries));
    m_recordsStoredAnew = true;
}

void GuestDiskUnstoredLedger::recordAfterFailure(const std::vector<std::string>& asked,
                                                 const std::function<bool(const std::string&)>& stillHeld) {
    std::vector<GuestDiskUnstoredEntry> kept;
    for (const GuestDiskUnstoredEntry& entry : m_recorded)
        if (stillHeld(entry.path))
            kept.push_back(entry);
    kept.insert(kept.end(), m_unstored.begin(), m_unstored.end());
    for (const std::string& path : m_storedAnew)
        kept.push_back({path, GuestDiskUnstoredReason::notWritten});
    for (const std::string& path : asked)
        kept.push_back({path, GuestDiskUnstoredReason::notWritten});
    write(std::move(kept));
}

void GuestDiskUnstoredLedger::write(std::vector<GuestDiskUnstoredEntry> entries) const {
    int error = m_disk.fault(GuestDiskCall::record);
    if (error == 0)
        error = writeGuestDiskUnstored(m_disk.path(), std::move(entries));
    if (error == 0)
        return;
    throw guestDiskError(m_disk.path(),
                         "cannot be written: the record of what it leaves out cannot be written: " +
                             std::string(std::strerror(error)) + ".");
}

}  // namespace pelko::platform
