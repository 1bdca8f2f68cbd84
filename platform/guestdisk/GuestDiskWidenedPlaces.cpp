// Most entries stand where they were recorded, which one look tells; the working copy is walked
// only for those that do not, and the walk ends once it has met them all.
#include "platform/guestdisk/GuestDiskWidenedPlaces.h"

#include "platform/files/FolderTreeWalk.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/WidenedFolders.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace pelko::platform {

namespace {

using Identity = std::pair<dev_t, ino_t>;
// The entries looked for by their device and inode, each with the place it is given.
using Sought = std::map<Identity, std::vector<std::pair<const WidenedMode*, GuestDiskWidenedPlace*>>>;

// Whether the entry met as `status` may be the one `mode` widened by its links: a hard link found
// by its inode may stand anywhere, outside the working copy too.
bool singleLink(const struct stat& status) {
    return S_ISDIR(status.st_mode) || status.st_nlink <= 1;
}

bool ofKind(const WidenedMode& mode, const struct stat& status) {
    return mode.kind == 0 || mode.kind == (status.st_mode & S_IFMT);
}

// Gives the place of each entry of `sought` that the entry `name` of the folder open as `folder`, at
// `path`, is: its birth time too tells, since an inode number given again to an entry made since is
// another entry. Those found leave `sought`.
void meet(Sought& sought, int folder, const std::string& name, const std::string& path,
          const struct stat& status) {
    const auto found = sought.find({status.st_dev, status.st_ino});
    if (found == sought.end() || !singleLink(status))
        return;
    const std::uint64_t born = WidenedMode::birthOf(folder, name);
    auto& entries = found->second;
    std::erase_if(entries, [&](const auto& entry) {
        if (born == 0 || entry.first->born != born || !ofKind(*entry.first, status))
            return false;
        *entry.second = {GuestDiskWidenedPlace::Where::found, path, status, {}};
        return true;
    });
    if (entries.empty())
        sought.erase(found);
}

std::string kindName(mode_t kind) {
    return kind == S_IFDIR ? "folder" : kind == S_IFREG ? "file" : "entry of another kind";
}

// The place of `entry` as what stands at its recorded path (`status`, none when nothing does or it
// could not be looked at, errno then saying why; made at `born`; of the file system's handle
// `handle`) shows it; nothing when it is to be looked for elsewhere.
std::optional<GuestDiskWidenedPlace> placeAtPath(const GuestDiskWidenedEntry& entry,
                                                 const std::optional<struct stat>& status,
                                                 std::uint64_t born, const std::string& handle) {
    const WidenedMode& mode = entry.mode;
    const auto notFound = [&](const std::string& why) {
        return GuestDiskWidenedPlace{GuestDiskWidenedPlace::Where::notFound, entry.path, {}, why};
    };
    const bool itsInode = status && status->st_dev == mode.device && status->st_ino == mode.inode;
    if (itsInode && !singleLink(*status))
        return notFound("the file there has " + std::to_string(status->st_nlink) +
                        " links, and one of them may lie outside the working copy.");
    if (mode.born != 0 && born != 0) {
        if (itsInode && mode.born == born && ofKind(mode, *status))
            return GuestDiskWidenedPlace{GuestDiskWidenedPlace::Where::found, entry.path, *status, {}};
        return std::nullopt;
    }
    if (mode.born != 0)
        return std::nullopt;
    // No birth time: the entry is known by its place and kind alone.
    const std::string noBirth = " Its file system keeps no birth time, so it is looked for nowhere else.";
    if (!status)
        return notFound(errno == ENOENT || errno == ENOTDIR
                            ? "nothing stands at its path now." + noBirth
                            : "its path cannot be looked at: " + std::string(std::strerror(errno)) + "." +
                                  noBirth);
    if (!itsInode)
        return notFound("another entry stands at its path now." + noBirth);
    if (mode.kind == 0)
        return GuestDiskWidenedPlace{
            GuestDiskWidenedPlace::Where::unsure,
            entry.path,
            {},
            "the record, of an older build, does not say whether it was a folder or a "
            "file, and its file system keeps no birth time to tell it from an entry that "
            "took its inode since."};
    if (!ofKind(mode, *status))
        return notFound("a " + kindName(status->st_mode & S_IFMT) +
                        " stands at its path now in place of its " + kindName(mode.kind) + "." + noBirth);
    // Its inode's generation, which the handle holds, tells it from an entry made at its path since.
    if (mode.handle.empty() || handle.empty())
        return GuestDiskWidenedPlace{
            GuestDiskWidenedPlace::Where::unsure,
            entry.path,
            {},
            std::string(mode.handle.empty() ? "the record holds no mark of its file system's for it"
                                            : "its file system gives no mark of the entry there") +
                ", and its file system keeps no birth time to tell it from an entry that took its inode "
                "since."};
    // Its inode was given to an entry made since: it was deleted.
    if (handle != mode.handle)
        return GuestDiskWidenedPlace{GuestDiskWidenedPlace::Where::gone, {}, {}, {}};
    return GuestDiskWidenedPlace{GuestDiskWidenedPlace::Where::found, entry.path, *status, {}};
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
                         passedOver =
                             FolderTreeWalk::Failure{errno, std::string(entry.path)}.sentence(root.path());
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
                         : GuestDiskWidenedPlace{
                               GuestDiskWidenedPlace::Where::unknown,
                               {},
                               {},
                               "the working copy could not be gone through to find it: " + passedOver};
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
            const int looked = errno;
            const std::uint64_t born =
                status ? WidenedMode::birthOf(folder->descriptor(), std::string(name)) : 0;
            const std::string handle =
                status && born == 0 ? WidenedMode::handleOf(folder->descriptor(), std::string(name)) : "";
            errno = looked;
            if (auto place = placeAtPath(entry, status, born, handle))
                places[i] = std::move(*place);
            else
                sought[{entry.mode.device, entry.mode.inode}].push_back({&entry.mode, &places[i]});
        }
    }
    if (!sought.empty())
        walkFor(root, sought, notes, progress);
    return places;
}

}  // namespace pelko::platform
