#pragma once
// One commit of the working copy into the disk, internal to the store: the entries it visits are
// brought up to date in the state's index, their bytes written to free blocks; finish() makes the
// result current.

#include "platform/files/OpenFolderChain.h"
#include "platform/virt/GuestDiskStoreState.h"

#include <set>
#include <string>
#include <vector>

namespace pelko::platform {

class GuestDiskStore::Commit {
public:
    // `alone`: nothing else writes the folder meanwhile, so a stamp taken now stays true. Every
    // entry is read through the folders' descriptors from the root down, never by its path, so a
    // folder the guest swaps for a link meanwhile is met as that link, never read through.
    Commit(const GuestDiskStoreFile& disk, State& state, const OpenFolder& root, bool alone = false);

    // The entries whose modes this commit opened to read them and then put back, with their stamp
    // after that: a watcher's word on them is this commit's own doing.
    GuestDiskStore::OwnChanges ownChanges();

    void visit(const std::string& path);

    // Writes the index and switches the slot to it, then gives back what the new state no
    // longer uses.
    void finish(bool force = false);

    // After a failure before the switch: the blocks written for nothing are given back to the
    // host, whose file system may be the one that ran full.
    void abandon() const;

private:
    VirtError full() const { return guestDiskError(m_disk.path(), "have no room left: the disk is full."); }
    VirtError tooMany() const {
        return guestDiskError(m_disk.path(),
                              "have no room left: the guest holds more files than the disk can list.");
    }

    void scanFolder(const std::string& folder);
    void erase(const std::string& path);
    void updateFile(const OpenFolder& folder, const std::string& name, const std::string& path);

    const GuestDiskStoreFile& m_disk;
    State& m_state;
    OpenFolderChain m_folders;
    GuestDiskStore::OwnChanges m_ownChanges;
    bool m_alone;
    std::vector<char> m_buffer;
    std::set<std::string> m_visited;
    std::vector<GuestDiskExtent> m_released;
    std::vector<GuestDiskExtent> m_written;  // by this commit, until the switch
    bool m_changed = false;
};

}  // namespace pelko::platform
