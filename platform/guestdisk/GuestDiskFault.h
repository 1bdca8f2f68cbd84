#pragma once
// The host's calls a commit makes, by kind, and the seam through which a test fails one of them as
// the host would: with an error, or with the process's end at that very call.

#include <functional>

namespace pelko::platform {

enum class GuestDiskCall {
    look,    // the status of an entry of the working copy
    list,    // the names a folder of the working copy holds
    open,    // a file of the working copy
    read,    // a file of the working copy's bytes
    link,    // a link of the working copy's target
    write,   // bytes or an index into the disk
    flush,   // the disk
    slot,    // the slot that makes a state current
    record,  // a record beside the disk
    mark,    // the working copy folder's mark of the disk's state
    birth,   // the working copy folder's birth time (failed: its file system keeps none)
};

// Told before each such call: 0 lets it go to the host, an error number fails it with that error.
using GuestDiskFault = std::function<int(GuestDiskCall call)>;

}  // namespace pelko::platform
