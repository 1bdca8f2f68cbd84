// The record is JSON: {"workingCopy": {"device": n, "inode": n, "bornSeconds": n,
// "bornNanoseconds": n}, "states": [{"generation": n, "index": "<SHA-256 in hex>", "token":
// "<hex>"}, ...]}; a state's "token" only where the folder carries a mark. A record of a disk
// changed without its working copy names no state and gives the folder's mark in "workingCopy".
// Earlier builds wrote one "token" in "workingCopy" for every state (and some none at all), and
// some a "settled" token, which nothing reads any more.
#include "platform/guestdisk/GuestDiskSynced.h"

#include "platform/guestdisk/GuestDiskFolderToken.h"
#include "platform/guestdisk/GuestDiskHex.h"
#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/guestdisk/GuestDiskWorkingFolder.h"
#include "platform/text/TerminalText.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Room for the states kept, many times over; anything larger is not a record of this kind.
constexpr std::size_t recordByteLimit = 4096;

// The working copy's mark of the disk's state, on the folder itself.
constexpr char tokenAttribute[] = "user.pelkovm.workingCopy";

// The type is tested before any get(), because nlohmann throws on a missing key or a wrong type. A
// negative number or a fraction is not unsigned in its parser, so -1 or 2.5 is refused here rather
// than turned into some large count.
bool isCount(const nlohmann::json& object, const char* key) {
    return object.contains(key) && object.at(key).is_number_unsigned();
}

// Path, read, write and removal all build their record here, so they agree on the same name and
// the same size limit.
GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "synced", recordByteLimit);
}

}  // namespace

fs::path guestDiskSyncedRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

namespace {

// A non-zero answer from the fault seam is returned as the error before anything is written, so
// the record on disk stays as it was.
int writeNote(const GuestDiskStoreFile& disk, const GuestDiskSynced& note) {
    if (const int error = disk.fault(GuestDiskCall::record))
        return error;
    return writeGuestDiskSynced(disk.path(), note);
}

// The folder noted is the one found: its device and inode, and its birth where either has one.
bool isSameFolder(const GuestDiskWorkingCopyIdentity& noted, const GuestDiskWorkingCopyIdentity& found) {
    if (noted.device != found.device || noted.inode != found.inode)
        return false;
    // Where the folder has no birth time, the note must have none either: a note with bornSeconds
    // 100 does not match a folder found with 0 and 0, even when device and inode agree.
    return found.born()
               ? noted.bornSeconds == found.bornSeconds && noted.bornNanoseconds == found.bornNanoseconds
               : !noted.born();
}

}  // namespace

bool isNotedWorkingCopy(const GuestDiskSynced& note, const GuestDiskWorkingCopyIdentity& found,
                        const GuestDiskSlot& current) {
    const GuestDiskWorkingCopyIdentity& noted = note.workingCopy;
    if (!isSameFolder(noted, found))
        return false;
    // States stand oldest first, so the search runs from the current one to the end. With states 7
    // (mark A) and 8 (mark B), a disk at 7 accepts a folder carrying A or B, and a disk at 8
    // accepts B alone. If no state is the current one, the range is empty and the answer is false.
    const auto at = std::find_if(note.states.begin(), note.states.end(),
                                 [&](const GuestDiskSyncedState& state) { return state.isOf(current); });
    // The mark of this state or of one the folder took on its way to the next.
    return std::any_of(at, note.states.end(), [&](const GuestDiskSyncedState& state) {
        // isSameFolder has already compared the birth times, so for a state without a mark it is
        // enough that the folder has one. Comparing an empty token with found.token instead would
        // accept an unmarked folder that has no birth time to tell it apart.
        return state.token.empty() ? found.born() : state.token == found.token;
    });
}

bool carriesMarkOfDiskState(const GuestDiskSynced& note, const GuestDiskWorkingCopyIdentity& found,
                            const GuestDiskSlot& current) {
    // A state may be noted with an empty token, which an unmarked folder would otherwise equal.
    if (found.token.empty())
        return false;
    const auto at = std::find_if(note.states.begin(), note.states.end(),
                                 [&](const GuestDiskSyncedState& state) { return state.isOf(current); });
    return std::any_of(at, note.states.end(),
                       [&](const GuestDiskSyncedState& state) { return state.token == found.token; });
}

bool namesWorkingCopyFolder(const GuestDiskSynced& note, const GuestDiskWorkingCopyIdentity& found) {
    const GuestDiskWorkingCopyIdentity& noted = note.workingCopy;
    if (!isSameFolder(noted, found))
        return false;
    // One mark anywhere in the note, on the folder or on a state, is enough to demand a mark of
    // the folder found. The birth time alone decides when there is none at all.
    const bool marked = !noted.token.empty() ||
                        std::any_of(note.states.begin(), note.states.end(),
                                    [](const GuestDiskSyncedState& state) { return !state.token.empty(); });
    if (!marked)
        return found.born();
    // The empty check matters when one state has a mark and another has none: an unmarked folder
    // would otherwise match the empty token.
    return !found.token.empty() &&
           (noted.token == found.token ||
            std::any_of(note.states.begin(), note.states.end(),
                        [&](const GuestDiskSyncedState& state) { return state.token == found.token; }));
}

// Generation and digest must both agree, and the folder plays no part. A note without states, as
// forgetGuestDiskWorkingCopy writes it, names no state and gives false.
bool namesDiskState(const GuestDiskSynced& note, const GuestDiskSlot& current) {
    return std::any_of(note.states.begin(), note.states.end(),
                       [&](const GuestDiskSyncedState& state) { return state.isOf(current); });
}

std::optional<GuestDiskWorkingCopyIdentity> guestDiskWorkingCopyIdentity(const OpenFolder& folder,
                                                                         bool birthTime) {
    struct statx status {};
    // AT_EMPTY_PATH with an empty name asks about the open descriptor itself, so a folder renamed
    // or replaced meanwhile cannot be looked at by mistake. On failure errno is left for the
    // callers, which return it.
    if (::statx(folder.descriptor(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0)
        return std::nullopt;
    GuestDiskWorkingCopyIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    // statx succeeds even where the file system has no birth time and then leaves STATX_BTIME out
    // of stx_mask. The two fields stay 0 in that case, which born() reads as none.
    if (birthTime && (status.stx_mask & STATX_BTIME)) {
        identity.bornSeconds = status.stx_btime.tv_sec;
        identity.bornNanoseconds = status.stx_btime.tv_nsec;
    }
    identity.token = guestDiskFolderToken(folder.descriptor(), tokenAttribute, identity.marks);
    return identity;
}

// Say the disk is at generation 7 with mark A on the folder, and next is 8 with new mark B. The
// record first names 7 with A and 8 with B, then the folder takes B. Stopped between the two, the
// folder still carries A and matches state 7; stopped after, it carries B and matches state 8,
// which the note names after 7.
int noteGuestDiskWorkingCopy(const GuestDiskStoreFile& disk, const OpenFolder& folder,
                             const std::optional<GuestDiskSlot>& current, const GuestDiskSlot& next,
                             GuestDiskSynced& note) {
    auto identity = guestDiskWorkingCopyIdentity(folder, disk.fault(GuestDiskCall::birth) == 0);
    if (!identity)
        return errno;
    note = {};
    // Without a current state the note names next alone, so the mark the folder carries now is not
    // recorded and stops counting once this note is written.
    if (current)
        note.states.push_back({current->generation, current->digest, identity->token});
    const std::string token = identity->marks ? newGuestDiskToken() : std::string();
    note.states.push_back({next.generation, next.digest, token});
    // Each state holds its own mark from here on. A token left on the folder would be written too,
    // and readGuestDiskSynced would hand it to any state noted without one.
    identity->token.clear();
    note.workingCopy = *identity;
    // The note first: a folder that took its mark before the note named it would be met as a copy.
    if (const int error = writeNote(disk, note))
        return error;
    // No mark was made because the folder cannot carry one, and the note just written already says
    // so.
    if (token.empty())
        return 0;
    int error = disk.fault(GuestDiskCall::mark);
    if (error == 0)
        error = setGuestDiskFolderToken(folder.descriptor(), tokenAttribute, token);
    if (error == 0)
        return 0;
    qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
        "The guest's working copy '" + folder.path().string() +
        "' cannot take the mark of the disk's state: " + std::strerror(error) +
        ". Where its file system keeps no birth time, the next start cannot tell it from a copy of it and "
        "brings it to the disk's state."));
    // The record on disk still names a mark the folder never took, so it is written again without
    // it. State next then rests on the birth time.
    note.states.back().token.clear();
    return writeNote(disk, note);
}

int settleGuestDiskWorkingCopy(const GuestDiskStoreFile& disk, GuestDiskSynced& note) {
    // The size check also keeps end() - 1 valid when the note names no state. States 7 and 8
    // become 8 alone.
    if (note.states.size() > 1)
        note.states.erase(note.states.begin(), note.states.end() - 1);
    return writeNote(disk, note);
}

std::optional<GuestDiskSynced> readGuestDiskSynced(const fs::path& disk) {
    const GuestDiskRecord::Contents contents = recordOf(disk).read();
    if (contents.state != GuestDiskRecord::Contents::State::read)
        return std::nullopt;
    const nlohmann::json& json = contents.value;
    if (!json.is_object() || !json.contains("workingCopy") || !json.contains("states"))
        return std::nullopt;
    const auto& folder = json.at("workingCopy");
    const auto& states = json.at("states");
    // bornSeconds may be negative, for a time before 1970, so any integer will do there. An empty
    // list of states is valid: it is what a disk changed without its working copy leaves.
    if (!folder.is_object() || !isCount(folder, "device") || !isCount(folder, "inode") ||
        !folder.contains("bornSeconds") || !folder.at("bornSeconds").is_number_integer() ||
        !isCount(folder, "bornNanoseconds") || !states.is_array() || states.size() > guestDiskSyncedStates)
        return std::nullopt;
    // A missing token is fine, but one of another type has to be refused here, since value()
    // throws when the key holds something that is not a string.
    const auto isToken = [](const nlohmann::json& object) {
        return !object.contains("token") || object.at("token").is_string();
    };
    if (!isToken(folder))
        return std::nullopt;
    // An earlier build's one mark stands for each of its states.
    const std::string folderToken = folder.value("token", std::string());
    GuestDiskSynced synced;
    synced.workingCopy.token = folderToken;
    synced.workingCopy.device = folder.at("device").get<std::uint64_t>();
    synced.workingCopy.inode = folder.at("inode").get<std::uint64_t>();
    synced.workingCopy.bornSeconds = folder.at("bornSeconds").get<std::int64_t>();
    synced.workingCopy.bornNanoseconds = std::uint32_t(folder.at("bornNanoseconds").get<std::uint64_t>());
    for (const auto& state : states) {
        if (!state.is_object() || !isCount(state, "generation") || !state.contains("index") ||
            !state.at("index").is_string() || !isToken(state))
            return std::nullopt;
        // One unreadable digest refuses the whole record. Skipping just that state would change
        // which states stand after the current one.
        const auto index = guestDiskDigestOfHex(state.at("index").get<std::string>());
        if (!index)
            return std::nullopt;
        // The state's own token wins and the folder's fills in where it has none: a folder token
        // "ab" over two states without tokens gives both "ab". The order of the list is kept, as
        // the matching depends on it.
        synced.states.push_back(
            {state.at("generation").get<std::uint64_t>(), *index, state.value("token", folderToken)});
    }
    return synced;
}

int writeGuestDiskSynced(const fs::path& disk, const GuestDiskSynced& synced) {
    // The reader refuses a record with more states than this, so writing one would lose the note.
    if (synced.states.size() > guestDiskSyncedStates)
        return EFBIG;
    // Made an array explicitly: a default json value is null, and with no states it would be
    // written as null, which the reader refuses.
    nlohmann::json states = nlohmann::json::array();
    for (const GuestDiskSyncedState& state : synced.states) {
        nlohmann::json item = {{"generation", state.generation}, {"index", guestDiskHex(state.index)}};
        if (!state.token.empty())
            item["token"] = state.token;
        states.push_back(std::move(item));
    }
    nlohmann::json folder = {{"device", synced.workingCopy.device},
                             {"inode", synced.workingCopy.inode},
                             {"bornSeconds", synced.workingCopy.bornSeconds},
                             {"bornNanoseconds", synced.workingCopy.bornNanoseconds}};
    if (!synced.workingCopy.token.empty())
        folder["token"] = synced.workingCopy.token;
    return recordOf(disk).write({{"workingCopy", folder}, {"states", states}});
}

int dropGuestDiskSynced(const fs::path& disk) {
    return recordOf(disk).remove();
}

int forgetGuestDiskWorkingCopy(const fs::path& disk) {
    // Only the bundle's own folder, never one a link in its place leads to.
    const fs::path root = guestDiskWorkingFolder(disk);
    // The parent is opened first and the folder then by its name within it. Failing either step
    // counts as having no folder, and the record is removed.
    const auto bundle = OpenFolder::open(root.parent_path());
    const auto folder = bundle ? bundle->openFolder(root.filename().string()) : std::nullopt;
    if (!folder)
        return dropGuestDiskSynced(disk);
    // With its states left empty, this note makes isNotedWorkingCopy false for every disk state,
    // while namesWorkingCopyFolder can still recognise the folder by the mark or birth time kept
    // in workingCopy. If the folder cannot be looked at, the error is returned and the old record
    // stays untouched.
    GuestDiskSynced forgotten;
    if (const auto identity = guestDiskWorkingCopyIdentity(*folder))
        forgotten.workingCopy = *identity;
    else
        return errno;
    return writeGuestDiskSynced(disk, forgotten);
}

}  // namespace pelko::platform
