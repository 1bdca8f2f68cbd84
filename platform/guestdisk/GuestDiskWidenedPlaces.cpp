// Most entries stand where they were recorded, which one look tells; the working copy is walked
// only for those that do not, and the walk ends once it has met them all.
#include "platform/guestdisk/GuestDiskWidenedPlaces.h"

#include "platform/files/FolderTreeWalk.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/WidenedFolders.h"

#include <cerrno>
#include <map>
#include <utility>

namespace pelko::platform {

namespace {

using Identity = std::pair<dev_t, ino_t>;

// Walks the working copy for the entries `sought` names, each given its place as it is met; what
// is not met is gone, or unknown when the walk could not go through everything.
void walkFor(const OpenFolder& root, std::map<Identity, std::vector<GuestDiskWidenedPlace*>>& sought,
             const WideningNotes& notes, const std::function<void()>& progress) {
    std::size_t left = sought.size();
    std::string passedOver;
    // None held: the walk keeps to a few descriptors however deep it goes.
    WidenedFolders widened(notes, 0);
    const FolderTreeWalk walk(
        {.unreadable = FolderTreeWalk::Unreadable::passedOver,
         .visit =
             [&](const FolderTreeWalk::Entry& entry) {
                 if (progress)
                     progress();
                 if (const auto found = sought.find({entry.status.st_dev, entry.status.st_ino});
                     found != sought.end()) {
                     for (GuestDiskWidenedPlace* place : found->second)
                         *place = {GuestDiskWidenedPlace::Where::found, std::string(entry.path), entry.status, {}};
                     sought.erase(found);
                     if (--left == 0)
                         return ECANCELED;
                 }
                 if (!S_ISDIR(entry.status.st_mode))
                     return 0;
                 if (!widened.widen(entry.folder, std::string(entry.name), entry.path, S_IRUSR | S_IXUSR)) {
                     if (passedOver.empty())
                         passedOver = FolderTreeWalk::Failure{errno, std::string(entry.path)}.sentence(root.path());
                     return FolderTreeWalk::notInside;
                 }
                 return 0;
             },
         .leave =
             [&](const FolderTreeWalk::Entry& entry) {
                 widened.leave(entry.path, entry.folder, std::string(entry.name));
                 return 0;
             },
         .passedOver =
             [&](const FolderTreeWalk::Failure& failure) {
                 if (passedOver.empty())
                     passedOver = failure.sentence(root.path());
             }});
    if (const auto failure = walk.walk(root.descriptor()); failure && left != 0 && passedOver.empty())
        passedOver = failure->sentence(root.path());
    widened.leaveUnder("", root);
    for (auto& [identity, places] : sought)
        for (GuestDiskWidenedPlace* place : places)
            *place = passedOver.empty()
                         ? GuestDiskWidenedPlace{}
                         : GuestDiskWidenedPlace{GuestDiskWidenedPlace::Where::unknown, {}, {},
                                                 "the working copy could not be gone through to find it: " +
                                                     passedOver};
}

}  // namespace

std::vector<GuestDiskWidenedPlace> placeGuestDiskWidened(const OpenFolder& root,
                                                         const std::vector<GuestDiskWidenedEntry>& entries,
                                                         const WideningNotes& notes,
                                                         const std::function<void()>& progress) {
    std::vector<GuestDiskWidenedPlace> places(entries.size());
    std::map<Identity, std::vector<GuestDiskWidenedPlace*>> sought;
    {
        OpenFolderChain folders(root, S_IRUSR | S_IXUSR, {}, notes);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const GuestDiskWidenedEntry& entry = entries[i];
            const auto [folderPath, name] = OpenFolderChain::split(entry.path);
            const OpenFolder* folder = folders.folder(folderPath);
            const auto status = folder ? folder->entryStatus(std::string(name)) : std::nullopt;
            if (status && status->st_dev == entry.mode.device && status->st_ino == entry.mode.inode)
                places[i] = {GuestDiskWidenedPlace::Where::found, entry.path, *status, {}};
            else
                sought[{entry.mode.device, entry.mode.inode}].push_back(&places[i]);
        }
    }
    if (!sought.empty())
        walkFor(root, sought, notes, progress);
    return places;
}

}  // namespace pelko::platform
