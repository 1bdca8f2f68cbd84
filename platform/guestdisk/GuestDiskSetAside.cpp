// The record of a working copy set aside, and the sentence that tells it.
#include "platform/guestdisk/GuestDiskSetAside.h"

#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/guestdisk/GuestDiskWorkingFolder.h"
#include "platform/virt/HostPathCoding.h"

#include <sys/stat.h>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// A folder's name, with room to spare.
constexpr std::size_t recordByteLimit = 4096;

GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "set-aside", recordByteLimit);
}

// The record's word for why; a record without one is an earlier build's, of a folder it could not
// clear.
constexpr char untoldReason[] = "untold";
constexpr char otherStateReason[] = "other-state";

}  // namespace

fs::path guestDiskSetAsideRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

int writeGuestDiskSetAside(const fs::path& disk, const std::optional<std::string>& name,
                           GuestDiskSetAsideReason reason) {
    const GuestDiskRecord record = recordOf(disk);
    if (!name)
        return record.remove();
    nlohmann::json value = {{"folder", encodeHostPath(*name)}};
    if (reason == GuestDiskSetAsideReason::untold)
        value["reason"] = untoldReason;
    else if (reason == GuestDiskSetAsideReason::otherState)
        value["reason"] = otherStateReason;
    return record.write(value);
}

std::optional<std::string> guestDiskSetAsideSentence(const fs::path& disk) {
    const auto contents = recordOf(disk).read();
    if (contents.state != GuestDiskRecord::Contents::State::read || !contents.value.is_object() ||
        !contents.value.contains("folder"))
        return std::nullopt;
    const auto name = decodeHostPath(contents.value.at("folder"));
    // Only a working copy of this disk set aside beside it: the record may come from someone else.
    const std::string prefix = guestDiskWorkingFolder(disk).filename().string() + ".set-aside-";
    if (!name || name->native().size() <= prefix.size() || !name->native().starts_with(prefix) ||
        name->native().find('/') != std::string::npos)
        return std::nullopt;
    const fs::path aside = disk.parent_path() / *name;
    struct stat status {};
    if (::lstat(aside.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    const auto reason = contents.value.find("reason");
    const auto is = [&](const char* word) { return reason != contents.value.end() && *reason == word; };
    return std::string(is(untoldReason)
                           ? "The record of the state the guest's working copy comes from is missing, "
                             "damaged or of another time, and the working copy carries no mark of the "
                             "guest's own"
                       : is(otherStateReason)
                           ? "The guest's working copy comes from another state than the disk's, and "
                             "holds what the disk does not"
                           : "The guest's working copy could not be cleared") +
           ", so it is set aside as '" + aside.string() +
           "' and a new one is made from the disk image; what the disk did not hold stays there.";
}

}  // namespace pelko::platform
