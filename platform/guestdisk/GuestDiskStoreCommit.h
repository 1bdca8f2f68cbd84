#pragma once
// One commit of the working copy into the disk, internal to the store: the entries it visits are
// brought up to date in the state's index, their bytes written to free blocks; finish() makes the
// result current.

#include "platform/files/FileDataRegion.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/SlashPath.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskEntry.h"
#include "platform/guestdisk/GuestDiskEntryStatus.h"
#include "platform/guestdisk/GuestDiskState.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/guestdisk/GuestDiskUnstoredLedger.h"
#include "platform/guestdisk/GuestDiskWidenedNotes.h"

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelko::platform {

// Who may write the working copy while a commit reads it: the running guest too, or nothing but
// the commit (a start's), whose stamps then stay true as they are taken.
enum class GuestDiskWriters { guestToo, commitAlone };

class GuestDiskStoreCommit {
public:
    using Progress = std::function<void()>;

    // `writers`: commitAlone when nothing else writes the folder meanwhile, so that a stamp taken
    // now stays true. Every
    // entry is read through the folders' descriptors from the root down, never by its path, so a
    // folder the guest swaps for a link meanwhile is met as that link, never read through.
    // What does not fit the bounds, and what cannot be looked at, opened or read, is not stored:
    // it stays in the working copy, and the record beside the disk names it. `progress`: a step for each
    // entry visited, each chunk of a file read and each window of the index written.
    // `widened`: where the modes it opens are noted, with those anything else holds open meanwhile.
    GuestDiskStoreCommit(const GuestDiskStoreFile& disk, GuestDiskState& state, const GuestDiskBounds& bounds,
                         GuestDiskWidenedNotes& widened, const OpenFolder& root,
                         GuestDiskWriters writers = GuestDiskWriters::guestToo, Progress progress = {});

    // The entries whose modes this commit opened to read them and then put back, with their stamp
    // after that: a watcher's word on them is this commit's own doing.
    GuestDiskOwnChanges ownChanges();

    // Brings the entry at `path` ("" for the whole folder) and everything under it up to date.
    void visit(const std::string& path);
    // Brings the entries at `changed` and the `folders` up to date, each with everything under it;
    // the folders in one walk from the root.
    void visit(const std::set<std::string>& changed, const SlashPathSet& folders);
    // Visits again what the last commit did not store and may store now (after the visits asked
    // for: what they looked at is known), so that what fits now is stored and the record beside
    // the disk is brought up to date when the commit finishes.
    void revisitUnstored();
    // Folders that a commit just before looked at with all they hold, nothing having changed in
    // them since (a start's, before the guest ran): a walk takes each as an entry and does not go
    // into it, so that a folder the guest shut is not opened to read it once more.
    void lookedAtAlready(SlashPathSet folders) { m_lookedAtAlready = std::move(folders); }

    // What finish() writes: the segments of the index whose entries the commit changed, nothing when
    // none did; or, the index having changed outside the commit (the stamps of a start's copies, the
    // modes it put back), every segment anew in any case.
    enum class Written { changedSegments, everySegment };
    // Writes the index and switches the slot to it, then gives back what the new state no
    // longer uses. The note of the states the working copy comes from names the new one, before
    // the slot is written (with the current one: a crash leaves the disk at either) and after.
    // Nothing is written when the disk has taken all the changes it can and no entry changed.
    void finish(Written written = Written::changedSegments);

    // After a failure before the switch: the blocks written for nothing are given back to the
    // host, whose file system may be the one that ran full.
    void abandon() const;
    // After a failure that left no new state (the host's file system full, a write that failed):
    // what this commit was storing and what it was asked to look at (`asked`, "" for the whole
    // folder) stay in the working copy, named in the record so that a start keeps them. Told in
    // the log when even the record cannot be written.
    // What the record named before is named again only while the working copy holds it.
    void keepAfterFailure(const std::set<std::string>& asked) noexcept;

    // This commit made a state current that gives back blocks, and did not store what the disk
    // had no room for then: a commit after it may store that now.
    bool madeRoomForUnstored() const;

private:
    VirtError diskFullError() const {
        return guestDiskError(m_disk.path(), "have no room left: the disk is full.");
    }
    VirtError indexFullError() const {
        return guestDiskError(m_disk.path(),
                              "have no room left: the guest holds more files than the disk can list.");
    }
    // The note of the states the working copy comes from could not be written (`error`).
    VirtError noteUnwrittenError(int error) const;

    // Whether `path` lies at or under a path visited on request already.
    bool visitedAlready(const std::string& path) const;
    // What a visit of `path` takes: the first folder above it that the index does not hold as a
    // folder, taken whole (an entry counts only under folders the index holds), or the path.
    std::string visitedAs(const std::string& path) const;
    // Brings the entry at `path` up to date, reached from the root down; true when it is a folder
    // whose entries are to be visited next.
    bool visitEntry(const std::string& path);
    // Brings the entry `name` of the folder open as `folder` up to date, as `status` says it is;
    // true when it is a folder whose entries are to be visited next.
    bool takeEntry(const std::string& path, const struct stat& status, int folder, const std::string& name);
    // Visits what the folder holds, and everything under it, in one walk. `only` (from the root,
    // none under another): the walk goes to these alone, as visits of them would, through the
    // folders above them, where it looks at nothing else; those it meets count as visited.
    class FolderWalk;
    void walkBelow(const std::string& top, const SlashPathSet* only = nullptr);
    // The entries the index holds directly in the folder whose paths start with `prefix` ("" or
    // ending in "/"), named after `after` (nothing: from the first) and before `before` (nothing:
    // to the last), go: the walk passed their place in the folder without meeting them.
    void eraseUnmet(const std::string& prefix, const std::optional<std::string>& after,
                    const std::optional<std::string>& before);
    void erase(const std::string& path);
    // Where `path` goes in the index: its entry or the first after it (`after`: the first after
    // it in any case), as lower_bound and upper_bound tell. The walk meets a folder's entries in the
    // index's order, so the place is mostly where the last lookup ended or one entry on, and the
    // index is searched from its root only when it is not.
    GuestDiskIndex::iterator placeOf(std::string_view path, bool after = false);
    // The entry at `path`, or the index's end.
    GuestDiskIndex::iterator entryAt(std::string_view path);
    // Whether the index, within its bounds, has room for the entry at `path` in place of what it
    // holds there.
    bool fitsBounds(const std::string& path, const GuestDiskEntry& entry) const;
    // Whether a free run still takes the index with an entry of `bytes` bytes at `path` in place
    // of what it holds there: an entry is put only while the index stays writable.
    bool leavesRoomForIndex(const std::string& path, std::uint64_t bytes) const;
    // Puts the entry at `path`, or leaves it unstored when it does not fit.
    bool put(const std::string& path, GuestDiskEntry entry);
    // Whether the working copy holds an entry at `path`, looked at through the folders held from the
    // root down, never through a link.
    bool stillHeld(const std::string& path);
    // The segment that holds the entry at `path` is to be written anew.
    void touch(std::string_view path);
    // Writes the index into free blocks: the segments that changed, cut anew at about the target,
    // and the table of all of them (or, for an index not yet kept in segments, every segment). The
    // blocks and digest of the table; nothing when the disk has no run left for a part of it, with
    // nothing of it taken.
    std::optional<std::pair<GuestDiskExtent, GuestDiskDigest>> writeIndex(
        std::vector<GuestDiskIndexSegment>& segments, std::vector<GuestDiskExtent>& replaced);
    // Makes the index written (its table's blocks and digest, its segments; `replaced`: the blocks
    // of those it replaces) the disk's current state, noted as the working copy's before and after.
    void switchTo(const std::pair<GuestDiskExtent, GuestDiskDigest>& table,
                  std::vector<GuestDiskIndexSegment> segments, const std::vector<GuestDiskExtent>& replaced);
    // The working copy is about to be of the state `slot` (the note names it and the state before,
    // then the folder takes the new state's mark): what the note says is returned. Throws VirtError
    // when the note cannot be written.
    GuestDiskSynced noteSynced(const GuestDiskSlot& slot) const;
    // Gives back the blocks taken for a file that is not stored after all, or that the new state
    // no longer uses.
    void giveBack(const std::vector<GuestDiskExtent>& extents);

    // Stores the file `name` of the folder open as `folder` anew, or names it in the record.
    void updateFile(int folder, const std::string& name, const std::string& path);
    class WidenedFile;
    // Opens the file to read it and looks at it as opened (`status`); one the guest shut is opened
    // to this user for the while (`widened`). 0, or why it cannot be read.
    int openToRead(int folder, const std::string& name, const std::string& path, UniqueFd& file,
                   std::optional<WidenedFile>& widened, struct stat& status);
    // The blocks for the data regions of a file of `size` bytes, each region's apart, taken only
    // when the disk holds them and the index the file's entry; nothing, the file named in the
    // record, when not.
    std::optional<std::vector<std::vector<GuestDiskExtent>>> allocateFor(
        const std::string& path, const std::vector<FileDataRegion>& regions, std::uint64_t size);
    // A file's bytes as copied into the disk's blocks, with their digest, or why they could not be
    // read (`unread`, then nothing else holds).
    struct CopiedFile {
        std::vector<GuestDiskExtent> extents;
        std::uint64_t size = 0;
        GuestDiskDigest digest{};
        int unread = 0;
    };
    // Copies the regions into their blocks, stating the holes between them; the blocks a file that
    // shrank meanwhile did not fill are given back. Throws VirtError when the disk cannot be written.
    CopiedFile copyRegions(int file, const std::vector<FileDataRegion>& regions,
                           const std::vector<std::vector<GuestDiskExtent>>& blocks, std::uint64_t size);
    // The file's entry once its bytes are copied, its mode put back when it was widened; stamped
    // only when the file did not change while it was read and its change time lies in the past.
    GuestDiskEntry stampedEntry(const std::string& path, int file, struct stat before,
                                std::optional<WidenedFile>& widened, const timespec& now, CopiedFile copied);

    // Recorded beside the disk before a mode is widened, and no longer once it is put back: a crash
    // meanwhile leaves the guest's mode known.
    // False when the record cannot be written: the entry then stays shut.
    bool noteWidened(const std::string& path, WidenedMode& mode);
    void forgetWidened(const std::string& path);

    const GuestDiskStoreFile& m_disk;
    const OpenFolder& m_root;
    GuestDiskState& m_state;
    GuestDiskBounds m_bounds;
    // What this commit noted and did not forget yet, forgotten when it ends however it ends (a
    // mode it could not put back is someone else's by now). Before the folders, which tell it of
    // the modes they put back as they go, even as they are destroyed.
    struct Noted {
        GuestDiskWidenedNotes& notes;
        // As many times as noted.
        std::multiset<std::string> paths;
        ~Noted() {
            for (const std::string& path : paths)
                notes.forget(path);
        }
    };
    Noted m_widened;
    OpenFolderChain m_folders;
    GuestDiskOwnChanges m_ownChanges;
    GuestDiskWriters m_writers;
    Progress m_progress;
    std::vector<char> m_buffer;
    // Where the last lookup ended; forgotten whenever the index changes, which moves every place.
    std::optional<GuestDiskIndex::iterator> m_place;
    // The paths visited on request, none under another: what lies under them was visited with them.
    SlashPathSet m_visited;
    bool m_visitedAll = false;
    SlashPathSet m_lookedAtAlready;
    GuestDiskUnstoredLedger m_unstored;
    // The disk has taken all the changes it can: what this commit would change is kept instead.
    bool m_atLastGeneration;
    bool m_switched = false;
    std::vector<GuestDiskExtent> m_released;
    std::vector<GuestDiskExtent> m_written;  // by this commit, until the switch
    bool m_changed = false;
    // The segments of the state's index whose entries this commit changed.
    std::set<std::size_t> m_touched;
};

}  // namespace pelko::platform
