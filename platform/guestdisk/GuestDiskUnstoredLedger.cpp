// What a commit leaves out of the disk, and the record beside the disk that names it.
#include "platform/guestdisk/GuestDiskUnstoredLedger.h"

#include "platform/files/SlashPath.h"
#include "platform/guestdisk/GuestDiskText.h"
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

// Left out for what the entry is, not for the disk or the host: only a change of the entry, which
// the commit is told of, can let it in.
bool leftOutForWhatItIs(GuestDiskUnstoredReason reason) {
    return reason == GuestDiskUnstoredReason::pathTooLong || reason == GuestDiskUnstoredReason::targetTooLong ||
           reason == GuestDiskUnstoredReason::notStorable;
}

bool byPath(const GuestDiskUnstoredEntry& entry, const std::string& path) {
    return entry.path < path;
}

}  // namespace

GuestDiskUnstoredLedger::GuestDiskUnstoredLedger(const GuestDiskStoreFile& disk) : m_disk(disk) {
    auto recorded = readGuestDiskUnstoredOrTell(disk.path(), "The whole working copy is written again.");
    m_recordUnreadable = !recorded;
    m_recorded = recorded ? std::move(*recorded) : std::vector<GuestDiskUnstoredEntry>{};
}

void GuestDiskUnstoredLedger::revisit(const SlashPathSet& lookedAt,
                                      const std::function<void(const std::string&)>& visit) {
    m_revisited = true;
    // What was left out is not known: all of it is looked at, and the record written anew.
    if (m_recordUnreadable)
        visit("");
    for (std::size_t at = 0; at < m_recorded.size(); ++at) {
        if (!leftOutForWhatItIs(m_recorded[at].reason) || isAtOrUnderAny(lookedAt, m_recorded[at].path))
            visit(m_recorded[at].path);
        else
            m_stillUnstored.push_back(at);
    }
}

void GuestDiskUnstoredLedger::leaveUnstored(const std::string& path, GuestDiskUnstoredReason reason,
                                            int error) {
    // Told once, when first left out; a few lines at most each commit.
    constexpr std::size_t toldEachCommit = 10;
    const auto recorded = std::lower_bound(m_recorded.begin(), m_recorded.end(), path, byPath);
    const bool known = recorded != m_recorded.end() && recorded->path == path;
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
    if (!m_revisited)
        return false;
    if (m_recordUnreadable || m_unstored.size() + m_stillUnstored.size() != m_recorded.size())
        return true;
    // The record's order and the order left out in are both path order, the entries named without a
    // look a part of the record's: the record stays when the two merged are what it names.
    std::vector<const GuestDiskUnstoredEntry*> leftOut;
    leftOut.reserve(m_unstored.size());
    for (const GuestDiskUnstoredEntry& entry : m_unstored)
        leftOut.push_back(&entry);
    std::sort(leftOut.begin(), leftOut.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
    auto left = leftOut.begin();
    auto still = m_stillUnstored.begin();
    for (const GuestDiskUnstoredEntry& recorded : m_recorded) {
        const bool fromLeft = left != leftOut.end() && (still == m_stillUnstored.end() ||
                                                        (*left)->path < m_recorded[*still].path);
        const GuestDiskUnstoredEntry& now = fromLeft ? **left++ : m_recorded[*still++];
        if (!(now == recorded))
            return true;
    }
    return false;
}

std::vector<GuestDiskUnstoredEntry> GuestDiskUnstoredLedger::unstored() const {
    std::vector<GuestDiskUnstoredEntry> entries;
    entries.reserve(m_stillUnstored.size() + m_unstored.size());
    for (const std::size_t at : m_stillUnstored)
        entries.push_back(m_recorded[at]);
    entries.insert(entries.end(), m_unstored.begin(), m_unstored.end());
    return entries;
}

std::vector<GuestDiskUnstoredEntry> GuestDiskUnstoredLedger::unstoredByEither() const {
    std::vector<GuestDiskUnstoredEntry> entries = m_recorded;
    entries.insert(entries.end(), m_unstored.begin(), m_unstored.end());
    return entries;
}

void GuestDiskUnstoredLedger::recordUnstored() {
    if (recordChanges())
        write(unstored());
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
