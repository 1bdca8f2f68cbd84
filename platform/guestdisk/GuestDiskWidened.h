#pragma once
// What a start does with the record of the modes a commit cut short left widened
// (GuestDiskWidenedRecord.h): the guest's entries get their modes from before back.

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskIndex.h"
#include "platform/guestdisk/GuestDiskWidenedRecord.h"

#include <filesystem>
#include <functional>

namespace pelko::platform {

// For a start after a commit was cut short: each recorded entry of the working copy `root` that is
// still the very entry widened and still has the widened mode gets its mode from before in
// `index`, where the index holds it as the same kind of entry; bringing the working copy to the
// index then gives it back. Only a widening a commit could have made is taken (owner permissions
// added, nothing else changed): a record of someone else's making that states any other modes
// gives no entry a mode it did not have. Entries are reached from `root` through real folders
// only. A record that cannot be read, and an entry not taken, are told in the log. True when the
// index changed. Each entry looked at is a step of `progress`.
bool takeGuestDiskWidened(const std::filesystem::path& disk, const OpenFolder& root, GuestDiskIndex& index,
                          const std::function<void()>& progress = {});

// For a start that keeps the working copy `root` as the guest left it: each recorded entry that is
// still the very entry widened and still has the widened mode gets its mode from before back.
void putBackGuestDiskWidened(const std::filesystem::path& disk, const OpenFolder& root);

}  // namespace pelko::platform
