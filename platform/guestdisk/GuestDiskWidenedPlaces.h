#pragma once
// Where each entry of the record of widened modes stands now in the working copy, known by its
// device and inode: a guest program may have renamed, moved or deleted it while it was held open.
// A file system that keeps no birth time gives a deleted entry's inode number to the next one made,
// which the number alone cannot tell from the entry: there an entry is known only at its recorded
// path, as its recorded kind and by its file system's handle, whose inode generation tells it from
// an entry made since; where no handle tells, it is not taken.

#include "platform/files/OpenFolder.h"
#include "platform/files/WidenedMode.h"
#include "platform/guestdisk/GuestDiskWidenedRecord.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace pelko::platform {

struct GuestDiskWidenedPlace {
    // Gone: deleted, as a walk of everything, which birth times tell entries apart in, shows, or
    // as the handle of the entry that took its inode at its path does. Not found: not at its path,
    // or sure not to be the entry there, and looked for nowhere else. Unsure: an entry of its
    // identity stands at its path, and nothing tells whether it is the one.
    enum class Where { found, gone, notFound, unsure, unknown };
    Where where = Where::gone;
    // Found: its relative path now, the recorded one or where it was moved.
    std::string path;
    // Found: its status as it was met.
    struct stat status {};
    // Not found, unsure or unknown: why, as a sentence (what stands at its path; a part of the working
    // copy that could not be gone through).
    std::string why;
};

// The place of each of `entries` (in their order) below `root`. An entry with a birth time that is
// not at its recorded path is looked for in a walk of the whole working copy, through real folders
// only, no deeper than any other walk of it goes; the walk opens shut folders on its way, `notes`
// told of each, and each entry it looks at is a step of `progress`. An entry the walk did not meet
// is gone only when the walk went through everything. An entry of more than one link (but a folder)
// is never taken: a hard link may lead out of the working copy.
std::vector<GuestDiskWidenedPlace> placeGuestDiskWidened(const OpenFolder& root,
                                                         const std::vector<GuestDiskWidenedEntry>& entries,
                                                         const WideningNotes& notes,
                                                         const std::function<void()>& progress);

}  // namespace pelko::platform
