#pragma once
// The guest's file system: a host folder standing for "/", "Users/<user>" for "~", and the shared
// folders under "/Volumes/My Shared Files". Every guest path resolves inside one of them or is refused.

#include "peers/guest/GuestOptions.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/guestdisk/GuestDiskWidenedNotes.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::guest {

class GuestFileSystem {
public:
    static constexpr std::string_view sharedVolume = "/Volumes/My Shared Files";

    struct Location {
        std::filesystem::path host;
        std::string guest;
        bool readOnly = false;
        // The folder of "/Volumes/My Shared Files" itself, whose entries are the shares.
        bool isShareList = false;
        // Where `host` starts from: the root's folder or that of its share.
        std::filesystem::path base;
    };
    // A location as the folder it starts from, held open, and its "/"-separated path below it
    // ("" for that folder itself).
    struct Anchor {
        platform::OpenFolder folder;
        std::string relative;
        // The root's own folder, not a share's: the guest's disk.
        bool own = false;
    };
    struct Mount {
        std::string name;
        std::filesystem::path host;
        bool readOnly = false;
        bool operator==(const Mount&) const = default;
    };

    // Makes the root, the home folder and the folder of the shares when they are missing. Each of
    // the guest's own folders is made relative to the root's descriptors and never reached
    // through a link: whatever stands in a folder's place (a link its disk holds there) is
    // removed as it stands, and the replacement told by replaced().
    GuestFileSystem(std::filesystem::path root, std::string userName,
                    platform::GuestDiskWidenedNotes* widened = nullptr);
    // The same over a root already open: the guest's own files are then reached through it,
    // whatever its path names by now. `widened`: where a shut folder or file of the guest's own
    // that is opened for a moment is noted (the keeper of its disk's record, which outlives this),
    // so that a crash meanwhile leaves its mode known to the next start; none: not noted.
    GuestFileSystem(platform::OpenFolder root, std::string userName,
                    platform::GuestDiskWidenedNotes* widened = nullptr);

    // One sentence for each entry that making the guest's own folders replaced, for its log.
    const std::vector<std::string>& replaced() const { return m_replaced; }

    std::string home() const { return "/Users/" + m_userName; }
    std::filesystem::path hostHome() const { return m_root / "Users" / m_userName; }

    // Replaces the shared folders; each is named after its folder, "-2", "-3"… for repeats.
    void setShares(const std::vector<GuestShare>& shares);
    std::vector<Mount> mounts() const;

    // "~" and "~/…" name the home folder, a relative path is taken from it; "." and ".." are
    // resolved on the text and never climb above "/".
    std::string normalize(std::string_view guestPath) const;
    // Throws GuestError (403) when the path, through any symbolic link, leads outside its root or share.
    Location resolve(std::string_view guestPath) const;
    // As resolve, and throws GuestError (403) for a path on a read-only share.
    Location resolveWritable(std::string_view guestPath) const;
    // Throws GuestError when the folder cannot be opened (a share gone meanwhile).
    Anchor anchor(const Location& location) const;
    // How a chain down from the anchor's folder notes the guest's own entries it opens, by their
    // paths below that folder: nothing where the anchor is a share's (the host's own folder) or
    // nothing notes.
    platform::WideningNotes widening(const Anchor& anchor) const;
    // The guest path of a host path inside the root (for files the guest itself made).
    std::string guestPathOf(const std::filesystem::path& hostPath) const;

    // Replaces the file at `guestPath` on the guest's own disk with `bytes`, atomically, making the
    // folders on its way. Each folder is reached from the root, relative to the one before and
    // never through a link: the guest's links are the guest's and lead nowhere on the host. Throws
    // GuestError (403) for a path on a shared folder or not in its plain form (as normalize gives
    // it), for one with a link or a file on its way, and when what stands at the path is no
    // regular file (a link, a folder, a FIFO).
    void writeOwnFile(std::string_view guestPath, std::string_view bytes) const;
    // The same, the bytes written into the new file's descriptor by `writeBytes` (which throws
    // GuestError to give up), so that they are never held whole.
    void writeOwnFile(std::string_view guestPath, const std::function<void(int fd)>& writeBytes) const;

private:
    // The folders of the "/"-separated path below the root, each made in the one before; false
    // when a step fails, errno then says why.
    bool makeOwnFolders(const std::string& relative);
    // The noting of entries below the root, by their paths there.
    platform::WideningNotes ownWidening() const;

    std::filesystem::path m_root;
    platform::OpenFolder m_rootFolder;
    std::filesystem::path m_canonicalRoot;
    std::string m_userName;
    mutable std::mutex m_mutex;
    std::vector<Mount> m_mounts;
    std::vector<std::string> m_replaced;
    platform::GuestDiskWidenedNotes* m_widened;
};

}  // namespace pelko::guest
