#pragma once
// A guest's folder or file opened to this user for a moment (to be read or watched) and the one
// way its own mode is put back: through a descriptor of that very entry, never a path that a link
// swapped in meanwhile could lead elsewhere.
//
// Which widened type is which:
//   WidenedMode             the value: one entry (device, inode, birth, handle, kind), its modes before and after.
//   WidenedHold             one entry held widened by several openers at once, put back by the last.
//   WideningNotes           what an opener tells before it widens an entry and once it is done.
//   WidenedFolders          the shut folders a walk holds open on its way down, put back as it leaves.
//   GuestDiskWidenedRecord  the record ".disk.img.widened" beside the disk, read and written whole;
//   GuestDiskWidenedEntry   one line of it.
//   GuestDiskWidenedNotes   the keeper that writes that record while the guest runs.
//   GuestDiskWidenedPlaces  where a recorded entry stands at a start: found, moved, or gone.
//   GuestDiskWidened        what a start does with the record: the modes put back or taken.

#include "platform/files/UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelko::platform {

struct WidenedMode;

// Where several openers may hold one entry widened at once (a commit, a watch and the agent, each
// on a thread of its own): each opener's put-back goes through it, which leaves the entry widened
// while others still hold it and gives it, at the last put-back, the mode it had before the first.
class WidenedHold {
public:
    virtual ~WidenedHold() = default;
    // In place of the put-back of `mode` through `descriptor`. True when the mode was put back.
    virtual bool putBack(int descriptor, const WidenedMode& mode) = 0;
};

struct WidenedMode {
    // The entry that was widened.
    dev_t device = 0;
    ino_t inode = 0;
    // Its permission bits before, and what they were made.
    mode_t before = 0;
    mode_t widened = 0;
    // When the entry was made, in nanoseconds since the epoch (0: its file system does not say):
    // an inode number is given again to the next entry made once an entry is deleted.
    std::uint64_t born = 0;
    // What it is, S_IFDIR or S_IFREG (0: not known, in a record an older build wrote): where no
    // birth time tells an entry from the one that took its inode number, its kind and place do.
    mode_t kind = 0;
    // The file system's own handle of the entry, as handleOf() gives it (empty: it gives none, or
    // an older build did not record it). It holds the inode's generation, which a file system that
    // keeps no birth time still keeps: an entry made since in its inode has another handle.
    std::string handle = {};
    // Set by whoever noted the widening when it shares the entry among its openers (none: this
    // opener alone puts the mode back).
    std::shared_ptr<WidenedHold> hold = nullptr;

    // Gives this user the owner's permissions `access` (S_IRUSR, S_IWUSR, S_IXUSR) on the entry
    // `name` of the folder open as `folder` when it is a folder or a regular file whose mode keeps
    // them from it, never through a link. Nothing when nothing needed changing (errno then 0) or it
    // failed (errno says why). `noting`, when given, is told the widening before the mode changes
    // (to record it where a crash leaves it known), and may give it a hold and the mode the entry
    // had before another opener widened it; false leaves the entry as it is (EACCES).
    static std::optional<WidenedMode> widen(int folder, const std::string& name, mode_t access,
                                            const std::function<bool(WidenedMode&)>& noting = {});
    // As widen(), and `opened` is given the entry widened, open for reading, reached through a
    // descriptor of it taken before its mode changed: the guest shutting the folder above meanwhile
    // keeps no opener from the entry to put its mode back. None when it cannot be had so.
    static std::optional<WidenedMode> widenOpen(int folder, const std::string& name, mode_t access,
                                                const std::function<bool(WidenedMode&)>& noting,
                                                UniqueFd& opened);

    // Puts the mode back through `descriptor`, open on an entry, when that is the very entry
    // widened (by its handle too, where it has one) and it still has the widened mode: whoever
    // changed the mode meanwhile keeps theirs.
    // With a hold, the hold decides. True when put back; without a hold, false with errno 0 when
    // it is another entry or has another mode, and errno saying why the mode could not be set.
    bool putBack(int descriptor) const;
    // The same for what stands now as the entry `name` of the folder open as `folder`, opened
    // without following a link.
    bool putBackAt(int folder, const std::string& name) const;

    // When the entry `name` of the folder open as `folder` was made (`name` empty: the entry open
    // as `folder` itself), as `born` tells it; 0 when its file system does not say or it cannot be
    // looked at.
    static std::uint64_t birthOf(int folder, const std::string& name);
    // The file system's handle of the entry `name` of the folder open as `folder` (`name` empty:
    // the entry open as `folder` itself), never through a link, as "<type>:<bytes in hex>"; empty
    // when its file system gives none or it cannot be looked at. Asked of the entry's place alone,
    // so an entry whose mode shuts out this user has one too.
    static std::string handleOf(int folder, const std::string& name);
    // Whether this is a widening `widen` could have made: owner permissions added to the mode
    // before, and nothing else changed (a record of someone else's making may state any modes).
    bool isOwnerWidening() const {
        return before != widened && (before & ~widened) == 0 && ((before ^ widened) & ~mode_t(S_IRWXU)) == 0;
    }

    // The widening itself, whoever holds it.
    bool operator==(const WidenedMode& other) const {
        return device == other.device && inode == other.inode && before == other.before &&
               widened == other.widened && born == other.born && kind == other.kind && handle == other.handle;
    }

private:
    static std::optional<WidenedMode> widenEntry(int folder, const std::string& name, mode_t access,
                                                 const std::function<bool(WidenedMode&)>& noting,
                                                 UniqueFd* opened);
};

// Told of each entry whose mode is widened, by its "/"-separated path from a folder the caller
// chose: before the mode changes (false: the entry stays as it is, and what needed it fails with
// EACCES) and again once its mode is back, someone else's by now, or the entry is gone; for a
// record of the caller's that outlives a crash. Empty: nothing is told.
struct WideningNotes {
    std::function<bool(const std::string&, WidenedMode&)> before;
    std::function<void(const std::string&)> after;

    // What widen() is to tell of a widening of the entry at `path` (nothing when nothing notes).
    std::function<bool(WidenedMode&)> noting(const std::string& path) const;
    // Tells `after` of the entry at `path`.
    void done(const std::string& path) const;
    // The same notes for paths from the folder at `folder` ("" for the folder these start from).
    WideningNotes within(const std::string& folder) const;
};

}  // namespace pelko::platform
