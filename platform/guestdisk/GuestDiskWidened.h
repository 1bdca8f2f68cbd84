#pragma once
// What a start does with the record of the modes a commit or a watch cut short left widened
// (GuestDiskWidenedRecord.h): the guest's entries get their modes from before back, wherever a
// guest program moved them meanwhile.

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskIndex.h"
#include "platform/guestdisk/GuestDiskWidenedNotes.h"

#include <filesystem>
#include <functional>

namespace pelko::platform {

// For a start that brings the working copy `root` to the disk: each recorded entry that is still
// the very entry widened (its device, inode and kind; at its recorded path, or where birth times
// tell it, wherever it stands now; where the file system keeps no birth time, its handle tells it
// at its recorded path, and one nothing tells from an entry made there since is said and left as
// it stands) and still has the widened mode gets its mode from before in
// `index` at the path it stands at, where the index holds it as the same kind of entry; bringing
// the working copy to the index then gives it back. An entry deleted since, or not found, is
// dropped (one not found is told in the log), and what stands at its path now keeps its own mode. Only a
// widening a commit could have made is taken (owner permissions added, nothing else changed): a record of
// someone else's making that states any other modes gives no entry a mode it did not have. Entries are
// reached from `root` through real folders only. A record that cannot be read, a damaged entry (skipped; the
// others are taken), and an entry not taken, are told in the log. `keeper` holds the record meanwhile: the
// caller has it give the record up once the working copy is brought to the index. True when the
// index changed. Each entry looked at is a step of `progress`.
bool takeGuestDiskWidened(const std::filesystem::path& disk, const OpenFolder& root, GuestDiskIndex& index,
                          GuestDiskWidenedNotes& keeper, const std::function<void()>& progress = {});

// For a start that keeps the working copy `root` as the guest left it: each recorded entry that is
// still the very entry widened, as takeGuestDiskWidened() knows it, and still has the widened mode
// gets its mode from before back. An entry whose mode cannot be set, that cannot be looked for, or
// that is not found, stays in the record (through `keeper`, at the path it stands at) for the next
// start to try again, and is told in the log with why; the rest leave the record.
void putBackGuestDiskWidened(const std::filesystem::path& disk, const OpenFolder& root,
                             GuestDiskWidenedNotes& keeper, const std::function<void()>& progress = {});

}  // namespace pelko::platform
