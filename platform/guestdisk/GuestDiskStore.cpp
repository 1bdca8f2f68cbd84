// The store's operations: loading the current state, a start that keeps the working copy or
// brings it to the disk (GuestDiskStoreUnpack), and commits that write only what changed before
// the slot switch makes them current.
#include "platform/guestdisk/GuestDiskStore.h"

#include "platform/guestdisk/GuestDiskLacking.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/guestdisk/GuestDiskState.h"
#include "platform/guestdisk/GuestDiskStoreCommit.h"
#include "platform/guestdisk/GuestDiskStoreLegacy.h"
#include "platform/guestdisk/GuestDiskStoreUnpack.h"
#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/guestdisk/GuestDiskWidened.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/VirtError.h"

#include <QLoggingCategory>
#include <QString>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

namespace pelko::platform {

namespace fs = std::filesystem;
using namespace guest_disk;

namespace {

// After a start brought the working copy to the disk's current state without a commit, which
// would have noted it: a start before the next commit then keeps it.
void noteWorkingCopy(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot, const OpenFolder& folder) {
    GuestDiskSynced note;
    if (const int error = noteGuestDiskWorkingCopy(disk, folder, std::nullopt, slot, note))
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The note of the state the guest's working copy of the disk image '" + disk.path().string() +
            "' comes from cannot be written: " + std::strerror(error) +
            "; the next commit writes it, or else the next start brings the working copy to the disk "
            "again."));
}

// A start kept a folder the note does not name at the disk's state `slot`: it does from now on, the
// mark the folder carries still taken until it carries the new one.
void noteKeptWorkingCopy(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot,
                         const OpenFolder& folder) {
    GuestDiskSynced note;
    if (const int error = noteGuestDiskWorkingCopy(disk, folder, slot, slot, note))
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The note of the state the guest's working copy of the disk image '" + disk.path().string() +
            "' comes from cannot be written: " + std::strerror(error) +
            "; the next commit writes it, or else the next start tells it no more than this one."));
}

// What the note beside the disk does not tell is said in the log, naming the working copy.
std::string untoldNote(const fs::path& disk) {
    return "The record beside the disk image '" + disk.string() +
           "' of the state the guest's working copy comes from is missing, damaged or of another time";
}

}  // namespace

GuestDiskStore::GuestDiskStore(fs::path disk, GuestDiskBounds bounds, std::optional<std::uint64_t> memory,
                               GuestDiskFault fault)
    : m_disk(std::move(disk)), m_bounds(bounds), m_memory(memory), m_fault(std::move(fault)) {
    // One figure for both: what a start refuses to hold, a commit never writes.
    if (m_memory)
        m_bounds.memory = std::min(m_bounds.memory, *m_memory);
    if (m_bounds.memory != GuestDiskBounds().memory)
        m_memory = m_bounds.memory;
}

GuestDiskStore::~GuestDiskStore() = default;

int GuestDiskStore::forgetWorkingCopy(const fs::path& disk) {
    // The note first: as it names the folder with no state, a start brings the working copy to the
    // disk whatever else stays.
    if (const int error = forgetGuestDiskWorkingCopy(disk))
        return error;
    if (const int error = writeGuestDiskUnstored(disk, {}))
        return error;
    return writeGuestDiskWidened(disk, {});
}

GuestDiskState& GuestDiskStore::state(const GuestDiskStoreFile& disk, const Progress& progress,
                                      const std::function<void(const GuestDiskIndexCount&)>& counted) {
    if (!m_state || m_state->current != disk.current())
        m_state = GuestDiskState::load(disk, m_bounds, progress, m_memory, counted);
    return *m_state;
}

void GuestDiskStore::restore(const fs::path& root) const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY, m_fault);
    const auto state = GuestDiskState::load(disk, m_bounds, {}, m_memory);
    const OpenFolder folder = openWorkingCopy(root, m_disk);
    if (state->legacy) {
        clearFolder(folder, m_disk);
        unpackVersion1Tree(disk, state->current->first, folder);
        return;
    }
    reconcile(disk, state->index, folder, [] {});
}

GuestDiskIndex GuestDiskStore::currentIndex() const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY);
    return GuestDiskState::load(disk, m_bounds, {}, m_memory)->index;
}

void GuestDiskStore::checkOut(const fs::path& root) {
    OpenFolder folder = openWorkingCopy(root, m_disk);
    checkOut(folder);
}

GuestDiskStore::Origin GuestDiskStore::originOf(const GuestDiskStoreFile& disk, const OpenFolder& folder) const {
    // A version-1 tree is unpacked anew whatever the note says; a disk without a state has no
    // working copy of its own yet.
    const auto current = disk.current();
    if (!current || current->first.version == 1)
        return Origin::elsewhere;
    const auto synced = readGuestDiskSynced(m_disk);
    const auto identity = guestDiskWorkingCopyIdentity(folder, disk.fault(GuestDiskCall::birth) == 0);
    if (!identity)
        return Origin::elsewhere;
    if (!synced)
        return Origin::untold;
    if (isNotedWorkingCopy(*synced, *identity, current->first))
        return Origin::currentState;
    if (carriesMarkOfDiskState(*synced, *identity, current->first))
        return Origin::copyOfCurrentState;
    // The same inode, but nothing that a folder made anew in a removed one's place could not share:
    // what the guest left since the last commit cannot be told from an empty folder.
    const bool marked = std::any_of(synced->states.begin(), synced->states.end(),
                                    [](const GuestDiskSyncedState& state) { return !state.token.empty(); });
    if (synced->workingCopy.inode == identity->inode && synced->workingCopy.device == identity->device &&
        !identity->born() && !marked)
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The guest's working copy '" + folder.path().string() +
            "' cannot be told from a folder made anew in its place: its file system keeps no birth "
            "time, and the note of its last commit names no mark of the folder's own (written by an "
            "earlier build, or where the folder takes no extended attributes). It is brought to the "
            "disk's state."));
    // The note of this folder at a state the disk left (a revert, a disk copied in), or of the
    // disk's state with another folder (a copy of an earlier state put in the working copy's place).
    if (namesWorkingCopyFolder(*synced, *identity))
        return synced->states.empty() ? Origin::reverted : Origin::elsewhere;
    if (namesDiskState(*synced, current->first))
        return Origin::elsewhere;
    return Origin::untold;
}

bool GuestDiskStore::keeps(Origin origin, const OpenFolder& folder) {
    if (origin == Origin::currentState || origin == Origin::copyOfCurrentState)
        return true;
    if (origin == Origin::elsewhere || origin == Origin::reverted)
        return false;
    // Told by nothing else, the guest's own mark: a copy of a working copy carries one too, but
    // whatever the disk holds beyond it would be lost only where the note is lost as well. An empty
    // folder loses nothing by being brought to the disk, and takes nothing from it.
    const auto identity = guestDiskWorkingCopyIdentity(folder);
    return identity && !identity->token.empty() && !folder.names().empty();
}

bool GuestDiskStore::keepsWorkingCopy(const OpenFolder& folder) const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY, m_fault);
    return keeps(originOf(disk, folder), folder);
}

void GuestDiskStore::checkOut(OpenFolder& folder, const Progress& given) {
    const Progress progress = given ? given : Progress([] {});
    const WorkingCopy copy = checkOutBeside(folder, progress, {});
    if (copy == WorkingCopy::broughtToDisk)
        return;
    // What the disk lacks of the guest's newest state is stored now: what the guest wrote before it
    // was cut short, or what was put into the working copy while the machine was stopped.
    const GuestDiskStoreFile disk(m_disk, O_RDWR, m_fault);
    try {
        commitChanges(disk, folder, {""}, {}, GuestDiskWriters::commitAlone, progress);
    } catch (const VirtError& failure) {
        // Nothing is lost: the working copy stays as it is, the record names what the disk did
        // not take (so the stop says so and a later commit tries it again), and a disk that can
        // take no more changes still starts.
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(failure.message()));
    }
}

GuestDiskStore::WorkingCopy GuestDiskStore::checkOutBeside(OpenFolder& folder, const Progress& given,
                                                           const std::function<void()>& beside) {
    // Every slow piece of a start steps: loading the index, taking back widened modes, bringing
    // the folder to the disk and the commit after it. The guest's start waits only while it moves.
    const Progress progress = given ? given : Progress([] {});
    const GuestDiskStoreFile disk(m_disk, O_RDWR, m_fault);
    // What an earlier start set aside was told then.
    writeGuestDiskSetAside(m_disk, std::nullopt);
    // An earlier build's note that the working copy was left settled tells nothing.
    GuestDiskRecord(m_disk, "settled", 1024).remove();
    try {
        const Origin origin = originOf(disk, folder);
        if (keeps(origin, folder)) {
            if (origin == Origin::untold)
                qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
                    untoldNote(m_disk) + "; the working copy '" + folder.path().string() +
                    "' carries the guest's own mark, so it is kept as the guest's and the disk stores what "
                    "it lacks of it."));
            keepWorkingCopy(disk, folder, origin, progress, beside);
            return WorkingCopy::kept;
        }
        // What nothing tells the disk's is never removed: set aside whole, as one the start may not
        // clear.
        if (origin == Origin::untold && !folder.names().empty()) {
            // The disk is read first: a start it fails leaves the working copy where it is.
            state(disk, progress, roomCheckFor(folder, m_disk));
            folder = setAside(folder, m_disk,
                              untoldNote(m_disk) + ", and the working copy carries no mark of the guest's own.",
                              GuestDiskSetAsideReason::untold,
                              guestDiskError(m_disk, "cannot be started: the guest's working copy '" +
                                                         folder.path().string() +
                                                         "' cannot be told from a copy of it, and cannot be "
                                                         "set aside."));
        }
        bringToDisk(disk, folder, origin == Origin::reverted, progress);
    } catch (...) {
        m_state.reset();
        throw;
    }
    if (beside)
        beside();
    return WorkingCopy::broughtToDisk;
}

void GuestDiskStore::keepWorkingCopy(const GuestDiskStoreFile& disk, const OpenFolder& folder, Origin origin,
                                     const Progress& progress, const std::function<void()>& beside) {
    // The guest's newest state: every entry stays as the guest left it, but for the modes a
    // commit cut short left widened, which are the guest's no longer.
    putBackGuestDiskWidened(m_disk, folder, m_widened, progress);
    // The index is still loaded here, so that a damaged disk, or one whose index the machine cannot
    // hold, fails the start; the work beside it goes on meanwhile.
    std::future<void> besideLoad;
    if (beside) {
        try {
            besideLoad = std::async(std::launch::async, beside);
        } catch (const std::system_error&) {
            // No thread to be had: it runs after the load.
        }
    }
    try {
        state(disk, progress);
    } catch (...) {
        if (besideLoad.valid())
            besideLoad.wait();
        throw;
    }
    if (besideLoad.valid())
        besideLoad.get();
    else if (beside)
        beside();
    // A folder the note does not name at this state is kept all the same (a copy of the working
    // copy, or one the note tells nothing of): the note follows it now, so that every later start
    // keeps it too, whether or not a commit finds anything to store before the machine stops.
    if (origin != Origin::currentState)
        noteKeptWorkingCopy(disk, m_state->current->first, folder);
}

void GuestDiskStore::bringToDisk(const GuestDiskStoreFile& disk, OpenFolder& folder, bool reverted,
                                 const Progress& progress) {
    GuestDiskState& current = state(disk, progress, roomCheckFor(folder, m_disk));
    // Only a revert may drop what the guest wrote: anything else the disk lacks is set aside whole.
    const auto setAsideIfHolding = [&](bool holds) {
        if (reverted || !holds)
            return;
        const std::string name = "The guest's working copy '" + folder.path().string() + "'";
        folder = setAside(folder, m_disk,
                          name + " comes from another state than the disk image's, and holds what the disk "
                                 "does not.",
                          GuestDiskSetAsideReason::otherState,
                          guestDiskError(m_disk, "cannot be started: the guest's working copy '" +
                                                     folder.path().string() +
                                                     "' holds what the disk does not, and cannot be set "
                                                     "aside."));
    };
    if (current.legacy) {
        // A version-1 tree lists no entries to compare with.
        setAsideIfHolding(!folder.names().empty());
        clearFolder(folder, m_disk);
        unpackVersion1Tree(disk, current.current->first, folder);
        GuestDiskStoreCommit commit(disk, current, m_bounds, m_widened, folder, GuestDiskWriters::commitAlone,
                                    progress);
        commit.visit("");
        commit.revisitUnstored();
        commit.finish();
        m_widened.keepFromStart({});
        return;
    }
    // A commit cut short left the modes it widened as they were then: the guest's own are the
    // recorded ones.
    const bool modesTaken = takeGuestDiskWidened(m_disk, folder, current.index, m_widened, progress);
    if (!reverted)
        setAsideIfHolding(holdsWhatTheDiskLacks(disk, current.index, folder, progress));
    // The copied files' stamps go into a new index; their bytes stay where they are. A disk
    // without a state gets an empty one, which the note can name.
    bool restamped = false;
    try {
        restamped = reconcile(disk, current.index, folder, progress);
    } catch (const UnpackFailure& failure) {
        // A working copy this user may not clear (another user's folder in a bundle from someone
        // else) would fail every start: it is set aside whole, and the guest starts from the disk
        // in a new one.
        if (!failure.refused())
            throw;
        folder = setAside(folder, m_disk, failure.message(), GuestDiskSetAsideReason::uncleared, failure);
        restamped = reconcile(disk, current.index, folder, progress);
    }
    if ((restamped || modesTaken || !current.current) && disk.hasRoom())
        GuestDiskStoreCommit(disk, current, m_bounds, m_widened, folder, GuestDiskWriters::commitAlone, progress)
            .finish(GuestDiskStoreCommit::Written::everySegment);
    else if (current.current)
        noteWorkingCopy(disk, current.current->first, folder);
    m_widened.keepFromStart({});
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const fs::path& root) {
    return commit(root, {""});
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const fs::path& root, const std::set<std::string>& changed,
                                                  const SlashPathSet& folders) {
    const auto folder = OpenFolder::open(root);
    if (!folder)
        throw guestDiskError(m_disk, "cannot be written: '" + root.string() +
                                         "' cannot be read: " + std::strerror(errno) + ".");
    return commit(*folder, changed, folders);
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const OpenFolder& root,
                                                  const std::set<std::string>& changed,
                                                  const SlashPathSet& folders,
                                                  const SlashPathSet& lookedAtAlready,
                                                  const Progress& progress) {
    const GuestDiskStoreFile disk(m_disk, O_RDWR, m_fault);
    if (!disk.hasRoom())
        throw guestDiskError(m_disk, "have no room: the disk is too small.");
    return commitChanges(disk, root, changed, folders, GuestDiskWriters::guestToo, progress, lookedAtAlready);
}

GuestDiskStore::OwnChanges GuestDiskStore::commitChanges(const GuestDiskStoreFile& disk,
                                                         const OpenFolder& root,
                                                         const std::set<std::string>& changed,
                                                         const SlashPathSet& folders,
                                                         GuestDiskWriters writers, const Progress& progress,
                                                         const SlashPathSet& lookedAtAlready) {
    std::optional<GuestDiskStoreCommit> commit;
    try {
        GuestDiskState& current = state(disk);
        commit.emplace(disk, current, m_bounds, m_widened, root, writers, progress);
        commit->lookedAtAlready(lookedAtAlready);
        // A version-1 tree has no index to update: the whole folder is written.
        if (current.legacy)
            commit->visit("");
        commit->visit(changed, folders);
        commit->revisitUnstored();
        commit->finish();
        if (!commit->madeRoomForUnstored())
            return commit->ownChanges();
        // What did not fit beside the blocks the last state held may fit now that they are free.
        OwnChanges own = commit->ownChanges();
        commit.emplace(disk, current, m_bounds, m_widened, root, writers, progress);
        commit->revisitUnstored();
        commit->finish();
        for (auto& [path, stamp] : commit->ownChanges())
            own[path] = stamp;
        return own;
    } catch (...) {
        if (commit) {
            commit->abandon();
            // Its blocks given back first: the host's file system that ran full may take the record.
            std::set<std::string> asked = changed;
            asked.insert(folders.begin(), folders.end());
            commit->keepAfterFailure(asked);
        }
        m_state.reset();
        throw;
    }
}

}  // namespace pelko::platform
