#pragma once
// The guest's file system as the simulated machine keeps it in its boot disk ("disk.img"), beside
// the installed system (see RestoreImageFile for the payload at the start of the disk). Integers
// are unsigned and big-endian; S is the disk's size, E = S rounded down to 4096.
//
//   region                    contents
//   [0, P)                    the installer's payload (P bytes), never written here
//   [S/2 rounded up, E-8192)  the files' bytes and the indexes, in blocks of 4096
//   [E-8192, E-8192+4096)     slot 0 \ the two slots: the valid one (checksum) with the higher
//   [E-4096, E)               slot 1 / generation names the current index
//
//   slot  offset  size  field
//         0       8     magic "PKVMTREE"
//         8       4     format version, 2
//         12      8     generation, counting commits from 1, never above 2^62
//         20      8     the index's offset in the disk, a multiple of 4096
//         28      8     the index's length in bytes, at most 1 GiB
//         36      32    SHA-256 of the index's bytes
//         68      32    SHA-256 of bytes 0 to 67 of the slot
//
//   What the slot names is the index itself (as earlier builds wrote it) or, when it starts with
//   "PKVMSEGS" (no index does: an entry starts with its type), the table of the index's segments:
//         8 "PKVMSEGS", 4 K (at most 2^20), then K times: 8 offset (a multiple of 4096, in the
//         region), 8 length (more than 0), 32 SHA-256 of the segment's bytes
//   The index is then the segments' bytes one after another, at most 1 GiB in all; each segment
//   holds whole entries, and lies apart from the table, the other segments and every file's bytes.
//   Earlier builds refuse such a table as damage rather than take it for an index.
//
//   index: one entry after another, in byte order of their paths (so each folder comes before
//   what it holds); paths relative, "/"-separated, without "." or ".." parts, and like link
//   targets at most 4095 bytes; at most 2^24 entries and extents together:
//         1 type ('d' folder, 'f' file, 'l' symbolic link), 4 N, N path, 4 permission bits, then
//     'f' 8 modification time (seconds since 1970), 4 its nanoseconds, 8 size Z, 32 SHA-256 of
//         the file's bytes, 8 inode, 8 change time (seconds), 4 its nanoseconds (the working
//         copy's file when its bytes were written, 0 when not known), 4 X, then X extents of
//         8 offset (a multiple of 4096) and 8 length (more than 0): the bytes, in order, Z in all;
//         an extent at offset 0 (the payload's, never a file's) is a hole of that many zeros,
//         which takes no blocks (Z then at most 2^63 - 1, the largest a file's size is set to)
//     'l' 4 T, T the link's target
//
//   a file's SHA-256 is taken over its extents in order: an extent of bytes as those bytes, a hole
//   as the 8 bytes "PKVMHOLE" and its length (8 bytes), never its zeros, so that a hole costs the
//   commit and the check the same whatever its length (a disk may state terabytes of it). A file
//   without holes, the only kind earlier builds wrote, thus has the SHA-256 of its bytes.
//
// A commit writes the bytes of the files that changed where nothing of the current state lies,
// then likewise the segments of the index whose entries changed (cut anew at about 256 KiB each)
// and a new table naming them beside the segments it keeps, flushes, then writes the slot that is
// not current (one small write) and flushes again: a commit cut short at any byte leaves the
// previous state current and whole. Blocks the new state no longer uses are then given back to
// the host (holes), so the disk takes what the guest holds. A commit thus costs what changed, a
// segment or two of the index for each place it changed, and the table (48 bytes for each
// segment: some 20 KiB for a million files). An index as earlier builds wrote it is written in
// segments by the next commit, whole.
//
// A file's holes stay holes: a commit writes only its data (a hole shorter than 64 KiB between
// data is written as zeros), and a working copy made from the disk has the same holes. Disks
// written before holes were kept hold no extent at offset 0, and the readers of those builds
// refuse one as damage rather than take its payload for a file's bytes.
//
// Version 1 kept one whole tree per commit where the index is now (the slot naming the tree);
// such a disk is unpacked once and written anew in version 2 by checkOut.
//
// The working copy is a folder the guest works in. Files whose inode and change time still match
// their stamp are taken as unchanged, so a commit over a working copy costs one stat per entry.
//
// The working copy is the guest's newest state whenever it comes from the disk's current state:
// each commit notes beside the disk (GuestDiskSynced) the state it is about to make current, before
// the slot that does so, and the state made current after, with the working copy folder's own
// identity and the mark it takes anew for each state (so that a copy of it, carrying an older
// mark, is never taken for it). A start whose disk is at a state the note names for this very
// folder, or whose folder carries the mark of that state whichever folder it is (a copy of the
// working copy made since, with the whole bundle or in its place), keeps every entry of the working
// copy as the guest left it and commits what the disk lacks, so a crash, a kill or a failed
// write-back loses nothing that reached the working copy, wherever it went since. A start that
// kept a folder the note does not name so notes it at once.
// Whatever that working copy holds is the guest's, whoever put it there: a file put into it while
// the machine is stopped, however it stopped, is stored by that commit, so the guest is shown only
// what its disk holds or takes at its next write-back.
// Only where the disk changed without it (a revert to a snapshot, whose note names the folder and
// no state; a disk copied in; a first start; a version-1 disk; a working copy of another disk, made
// anew or copied back, met beside a note of the disk's state) is the working copy brought to the
// disk's state; and only a revert drops what the disk lacks of it: any other working copy holding
// anything the disk does not is set aside whole first, and said. A note that cannot be read (gone,
// empty, damaged) or speaks of neither the folder nor the disk's state (one of another time) tells
// nothing, and then nothing of the working copy is removed: one that carries a mark of the guest's
// is kept and stored, any other that holds anything is set aside, and the start says which in the
// log.
//
// What the disk cannot take (a path or link target past the longest kept, more files than an
// index lists, a file whose bytes the disk has no room for beside the current state and the next
// index, a disk that has taken all the changes it can) and what a commit cannot look at, open or
// read stays out of the commit, which stores the rest, and stays in the working copy: the record
// beside the disk (GuestDiskUnstored) names it, each later commit tries it again (what was left out
// for what it is, a path or target too long or an entry that is no file, folder or link, once it
// changes: a commit beside many such entries costs what changed), and a start never removes or
// replaces what it names.

#include "platform/files/OpenFolder.h"
#include "platform/files/SlashPath.h"
#include "platform/guestdisk/GuestDiskFault.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
#include "platform/guestdisk/GuestDiskStoreSpace.h"
#include "platform/guestdisk/GuestDiskWidenedNotes.h"
#include "platform/guestdisk/GuestDiskWorkingFolder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelko::platform {

struct GuestDiskState;
// Who may write the working copy while a commit reads it (GuestDiskStoreCommit.h).
enum class GuestDiskWriters;

class GuestDiskStore {
public:
    static constexpr std::uint32_t formatVersion = GuestDiskStoreFile::formatVersion;

    // `bounds`: what an index may hold, for both what a commit writes and what a read takes.
    // `memory`: the machine's, which its guest holds the index in: a disk whose index takes more
    // is refused before it is read (the machine would not get far with it), naming its entries.
    // `fault`: a test's seam that fails the host's calls (none: the host's calls as they are).
    explicit GuestDiskStore(std::filesystem::path disk, GuestDiskBounds bounds = {},
                            std::optional<std::uint64_t> memory = std::nullopt, GuestDiskFault fault = {});
    ~GuestDiskStore();

    // Where a disk's working copy lives (GuestDiskWorkingFolder).
    static std::filesystem::path workingFolder(const std::filesystem::path& disk) {
        return guestDiskWorkingFolder(disk);
    }

    // For a disk put in place without its working copy (a revert to a snapshot): the records
    // beside it that speak of the working copy (what it kept out of the disk, the modes a commit
    // widened) go, and the note of the state it comes from names it with no state, so that the
    // next start brings the working copy to the disk's state exactly. Returns 0 or the error number
    // of the first that failed.
    static int forgetWorkingCopy(const std::filesystem::path& disk);

    // Makes the folder hold the disk's current files (none when the disk holds none): what
    // already matches stays, the rest is copied from the disk, anything else is removed. The
    // folder is made when missing; what stands in its place or in an entry's (a link, a second
    // name of a file elsewhere) is removed as it stands, and every entry is made relative to the
    // folder's own descriptors, never through a link. Writes nothing to the disk. Throws VirtError
    // (invalidDiskImage) when the disk's files are damaged or lead outside the folder (a name
    // given twice, an unsafe name, an entry under a link), or the folder cannot be written.
    void restore(const std::filesystem::path& root) const;

    // The current state's index, as a reader of the disk sees it (empty for a version-1 disk).
    // Throws VirtError when it is damaged.
    GuestDiskIndex currentIndex() const;

    // Called at each step of a long piece of work (an entry looked at, removed or made, a chunk of
    // a file copied), so that whoever waits can tell slow work from none.
    using Progress = std::function<void()>;

    // The start: when the folder comes from the disk's current state (see above), keeps it as it
    // is, puts back the modes a commit cut short left widened, and commits it whole (a failure
    // there is logged and fails nothing: the record names what the disk did not take, and the
    // next commit tries it again). Otherwise restore(), then records
    // how the copied files look in the folder (a version-1 disk is written anew in this version)
    // so that later commits and starts know them unchanged, and notes the state it comes from.
    // The folder given open is used as it is, whatever its path names by now. One this user may
    // not bring to the disk (a folder of another user's in it, which it may not enter or clear) is
    // set aside whole in the bundle, as "<its name>.set-aside-<UTC date and time>", with a line in
    // the log and the record beside the disk that the host tells it by (GuestDiskSetAside), and a
    // new one made from the disk takes its place: `root` then holds that one. A working copy the
    // note tells nothing of is kept and committed whole when it carries a mark of the guest's, else
    // set aside in the same way (when it holds anything) before a new one is made; so is one of
    // another state that holds anything the disk does not, unless the disk was reverted.
    void checkOut(const std::filesystem::path& root);
    void checkOut(OpenFolder& root, const Progress& progress = {});

    // Whether a start would keep the folder as the guest left it: it comes from the disk's current
    // state, or carries the guest's mark where the note tells nothing, so what the disk lacks of it
    // is the guest's newest state, still to be committed (a copy of the stopped machine's disk
    // alone would hold less than the machine starts with).
    // Throws VirtError when the disk cannot be read.
    bool keepsWorkingCopy(const OpenFolder& root) const;

    // How a start left the working copy.
    enum class WorkingCopy {
        // As the guest left it: what the disk lacks of it is still to be committed.
        kept,
        // Brought to the disk's state, which holds all of it.
        broughtToDisk,
    };
    // checkOut() but for the commit of a kept working copy, which is left to the caller
    // (the guest's writer makes it as soon as it runs, so a start over a million kept entries does
    // not wait for a look at each). `beside`: work on the folder that
    // changes none of its entries (the guest's watches), which runs on a thread of its own while the disk's
    // index loads when the working copy is kept, and after the start otherwise; `progress` is then called
    // from both threads, and whatever `beside` shares with it is the caller's to guard. Throws VirtError, or
    // what `beside` throws.
    WorkingCopy checkOutBeside(OpenFolder& root, const Progress& progress,
                               const std::function<void()>& beside);

    // The entries whose modes a commit opened and put back, with their stamps after that.
    using OwnChanges = GuestDiskOwnChanges;

    // Writes what the folder holds as the current state; unchanged files cost a stat. Every entry
    // is read through the folders' descriptors from the root down, never through a link. A file
    // whose bytes the disk has no room for stays out, as does anything past a bound, and the rest
    // is stored. Throws VirtError: the disk cannot be read or written, or has no room left even
    // for the index, and then what the commit would have stored is recorded as left out (the
    // previous state stays current).
    OwnChanges commit(const std::filesystem::path& root);
    // Writes what became of these relative paths ("" for the whole folder); a folder among them
    // is taken with everything under it. Paths that are not safe guest paths are ignored.
    // `folders`: folders taken with everything under them as well, all in one walk from the root
    // that looks in the folders above them at nothing else (those no watch tells of, walked each
    // round however many there are).
    OwnChanges commit(const std::filesystem::path& root, const std::set<std::string>& changed,
                      const SlashPathSet& folders = {});
    // `lookedAtAlready`: folders a commit just before looked at whole, nothing having changed in
    // them since: taken as entries, not gone into (a shut one is not opened once more).
    // `progress`: a step for each entry looked at, each chunk read and each window written.
    OwnChanges commit(const OpenFolder& root, const std::set<std::string>& changed,
                      const SlashPathSet& folders = {}, const SlashPathSet& lookedAtAlready = {},
                      const Progress& progress = {});

    // Where whoever else opens a shut entry of the working copy for a moment (the watcher) notes
    // it, beside what the commits open: one record names them all.
    GuestDiskWidenedNotes& widenedNotes() { return m_widened; }

private:
    // What the note beside the disk tells of the folder.
    enum class Origin {
        // It is the working copy the note names, at the state the disk is at.
        currentState,
        // Another folder carrying the mark of the state the disk is at: a copy of the working copy
        // made since, put in its place or copied with the whole bundle.
        copyOfCurrentState,
        // The disk was reverted without it: the note names it, and no state.
        reverted,
        // The disk changed without it, or it is a copy of another state: the note speaks of the
        // folder or of the disk's state, and not of both.
        elsewhere,
        // Nothing: the note cannot be read, or speaks of neither.
        untold,
    };
    Origin originOf(const GuestDiskStoreFile& disk, const OpenFolder& folder) const;
    // Whether a start keeps a folder of this origin as it is.
    static bool keeps(Origin origin, const OpenFolder& folder);
    // The start's two roads: the working copy kept as it is, with `beside` run while the index
    // loads; or brought to the disk's state, and noted as of it.
    void keepWorkingCopy(const GuestDiskStoreFile& disk, const OpenFolder& folder, Origin origin,
                         const Progress& progress, const std::function<void()>& beside);
    // `reverted`: what the disk lacks of the folder may go; else a folder holding any of it is set
    // aside whole first.
    void bringToDisk(const GuestDiskStoreFile& disk, OpenFolder& folder, bool reverted,
                     const Progress& progress);
    OwnChanges commitChanges(const GuestDiskStoreFile& disk, const OpenFolder& root,
                             const std::set<std::string>& changed, const SlashPathSet& folders,
                             GuestDiskWriters writers, const Progress& progress,
                             const SlashPathSet& lookedAtAlready = {});

    // The current state as the disk holds it, reloaded when another writer moved it on; `counted`
    // is told what the index lists before it is read, when it is read.
    GuestDiskState& state(const GuestDiskStoreFile& disk, const Progress& progress = {},
                          const std::function<void(const GuestDiskIndexCount&)>& counted = {});

    std::filesystem::path m_disk;
    GuestDiskBounds m_bounds;
    std::optional<std::uint64_t> m_memory;
    GuestDiskFault m_fault;
    std::unique_ptr<GuestDiskState> m_state;
    GuestDiskWidenedNotes m_widened{m_disk};
};

}  // namespace pelko::platform
