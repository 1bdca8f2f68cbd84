// The settled note: a token on the working copy folder and the same in the record beside the disk.
#include "platform/guestdisk/GuestDiskSettled.h"

#include "platform/guestdisk/GuestDiskFolderToken.h"
#include "platform/guestdisk/GuestDiskRecord.h"

#include <cerrno>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr char settledAttribute[] = "user.pelkovm.settled";

}  // namespace

int noteGuestDiskSettled(const GuestDiskStoreFile& disk, const OpenFolder& folder, GuestDiskSynced synced) {
    synced.settled = newGuestDiskToken();
    if (synced.settled.empty())
        return EAGAIN;
    // The folder first: a record that named a token before the folder took it would name one that
    // an earlier note may have left there.
    int error = disk.fault(GuestDiskCall::mark);
    if (error == 0)
        error = setGuestDiskFolderToken(folder.descriptor(), settledAttribute, synced.settled);
    if (error == 0)
        error = disk.fault(GuestDiskCall::record);
    return error != 0 ? error : writeGuestDiskSynced(disk.path(), synced);
}

GuestDiskSettledTaken takeGuestDiskSettled(const GuestDiskStoreFile& disk, const OpenFolder& folder,
                                           std::optional<GuestDiskSynced> synced) {
    bool marks = true;
    const std::string token = guestDiskFolderToken(folder.descriptor(), settledAttribute, marks);
    GuestDiskSettledTaken taken;
    taken.settled = synced && !synced->settled.empty() && synced->settled == token;
    // A folder that carries no token is left alone: one this user may not write (another's, in a
    // bundle from someone else) still starts.
    if (!token.empty()) {
        taken.error = disk.fault(GuestDiskCall::mark);
        if (taken.error == 0)
            taken.error = removeGuestDiskFolderToken(folder.descriptor(), settledAttribute);
        if (taken.error != 0)
            return taken;
    }
    // What stays in the record names a token no folder carries: tidied where it can be.
    if (synced && !synced->settled.empty() && disk.fault(GuestDiskCall::record) == 0) {
        synced->settled.clear();
        writeGuestDiskSynced(disk.path(), *synced);
    }
    GuestDiskRecord(disk.path(), "settled", 1024).remove();
    return taken;
}

int dropGuestDiskSettled(const fs::path& disk) {
    auto synced = readGuestDiskSynced(disk);
    if (!synced || synced->settled.empty())
        return 0;
    synced->settled.clear();
    return writeGuestDiskSynced(disk, *synced);
}

}  // namespace pelko::platform
