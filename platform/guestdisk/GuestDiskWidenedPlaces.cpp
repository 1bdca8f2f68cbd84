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
// The entries looked for by their device and inode, each with the place it is given.
using Sought = std::map<Identity, std::vector<std::pair<const WidenedMode*, GuestDiskWidenedPlace*>>>;

// Gives the place of each entry of `sought` that the entry `name` of the folder open as `folder`, at
// `path`, is; an inode number given again to an entry made since is another entry. Those found
// leave `sought`.
void meet(Sought& sought, int folder, const std::string& name, const std::string& path,
          const struct stat& status) {
    const auto found = sought.find({status.st_dev, status.st_ino});
    if (found == sought.end())
        return;
    const std::uint64_t born = WidenedMode::birthOf(folder, name);
    auto& entries = found->second;
    std::erase_if(entries, [&](const auto& entry) {
        if (!entry.first->mayBeBornAt(born))
            return false;
        *entry.second = {GuestDiskWidenedPlace::Where::found, path, status, {}};
        return true;
    });
    if (entries.empty())
        sought.erase(found);
}

// Walks the working copy for the entries `sought` names; what is not met is gone, or unknown when
// the walk could not go through everything.
void walkFor(const OpenFolder& root, Sought& sought, const WideningNotes& notes,
             const std::function<void()>& progress) {
    std::string passedOver;
    // None held: the walk keeps to a few descriptors however deep it goes.
    WidenedFolders widened(notes, 0);
    const FolderTreeWalk walk(
        {.unreadable = FolderTreeWalk::Unreadable::passedOver,
         .visit =
             [&](const FolderTreeWalk::Entry& entry) {
                 if (progress)
                     progress();
                 const std::string name(entry.name);
                 meet(sought, entry.folder, name, std::string(entry.path), entry.status);
                 if (sought.empty())
                     return ECANCELED;
                 if (!S_ISDIR(entry.status.st_mode))
                     return 0;
                 if (!widened.widen(entry.folder, name, entry.path, S_IRUSR | S_IXUSR)) {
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
    if (const auto failure = walk.walk(root.descriptor()); failure && !sought.empty() && passedOver.empty())
        passedOver = failure->sentence(root.path());
    widened.leaveUnder("", root);
    for (auto& [identity, entries] : sought)
        for (auto& [mode, place] : entries)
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
    Sought sought;
    {
        OpenFolderChain folders(root, S_IRUSR | S_IXUSR, {}, notes);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const GuestDiskWidenedEntry& entry = entries[i];
            const auto [folderPath, name] = OpenFolderChain::split(entry.path);
            const OpenFolder* folder = folders.folder(folderPath);
            const auto status = folder ? folder->entryStatus(std::string(name)) : std::nullopt;
            if (status && status->st_dev == entry.mode.device && status->st_ino == entry.mode.inode &&
                entry.mode.mayBeBornAt(WidenedMode::birthOf(folder->descriptor(), std::string(name))))
                places[i] = {GuestDiskWidenedPlace::Where::found, entry.path, *status, {}};
            else
                sought[{entry.mode.device, entry.mode.inode}].push_back({&entry.mode, &places[i]});
        }
    }
    if (!sought.empty())
        walkFor(root, sought, notes, progress);
    return places;
}

}  // namespace pelko::platform
