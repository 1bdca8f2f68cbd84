#pragma once
// The folders from a root down to the one last asked for, each opened relative to the one above
// it and never through a link: the one way down a tree of real folders, for bringing a tree
// someone else described into a folder, reading one back, and making folders in it, entry after
// entry in an order where a folder comes before what it holds. Only the deepest folder of the
// chain is held open, however deep the tree goes (a guest's tree may be thousands of folders
// deep); going up, the chain opens ".." and takes it only when it is the very folder it came down
// through, and goes down from the root again otherwise.
//
// Asked for owner access, the chain also goes down folders whose mode keeps their owner out (a
// guest's folder of mode 000, 100 or 500): each is given that access while the chain holds it,
// and its own mode back when the chain leaves it, unless someone changed the mode meanwhile.

#include "platform/files/OpenFolder.h"
#include "platform/files/WidenedFolders.h"
#include "platform/files/WidenedMode.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::platform {

class OpenFolderChain {
public:
    // Told each folder whose mode the chain put back, by its relative path, with its status after.
    using PutBack = std::function<void(const std::string&, const struct stat&)>;
    // Told what stands where a folder is to be made and is no folder (a link, a file); true to
    // have it removed as it stands, false to fail with ENOTDIR.
    using InTheWay = std::function<bool(const std::string&, const struct stat&)>;

    // The root stays the caller's and outlives the chain. `ownerAccess` (S_IRUSR | S_IXUSR to
    // read, S_IRWXU to write; 0 for none) is what this user needs on every folder below the root.
    // `widening` is told of each folder whose mode the chain widens, by its path from the root (a
    // refusal: it stays shut and the chain fails there), and again once the chain has left it, its
    // mode put back or not.
    explicit OpenFolderChain(const OpenFolder& root, mode_t ownerAccess = 0, PutBack putBack = {},
                             WideningNotes widening = {});
    ~OpenFolderChain();
    OpenFolderChain(const OpenFolderChain&) = delete;
    OpenFolderChain& operator=(const OpenFolderChain&) = delete;

    // The folder at the "/"-separated path relative to the root ("" for the root itself), reached
    // through real folders only; nothing when a step is missing or no folder of its own (a link,
    // a file), errno then says why. The folder stays valid until the next call; a folder of the
    // chain that the caller removes meanwhile is not noticed.
    const OpenFolder* folder(std::string_view relative);
    // As folder(), making each missing folder with `mode`; what stands in a folder's place is
    // handed to `inTheWay` (none: refused).
    const OpenFolder* makeFolders(std::string_view relative, mode_t mode, const InTheWay& inTheWay = {});

    // Leaves every folder below the root, putting back the modes it changed.
    void clear();

    // Splits a "/"-separated relative path into the path of its folder and its own name.
    static std::pair<std::string_view, std::string_view> split(std::string_view relative);

private:
    struct Level {
        std::string name;
        // Which folder the chain went down through, to know it again.
        dev_t device = 0;
        ino_t inode = 0;
        // Opened to this user by the chain: its own mode is put back as the chain leaves it.
        bool widened = false;
    };

    const OpenFolder* walk(std::string_view relative, std::optional<mode_t> makeMode, const InTheWay& inTheWay);
    void leaveFrom(std::size_t level);
    void reachAgain();
    std::string pathTo(std::size_t level) const;

    const OpenFolder& m_root;
    mode_t m_ownerAccess;
    PutBack m_putBack;
    // The folders the chain widened: none held but by the chain itself, which puts each back
    // through the folder as it leaves it.
    WidenedFolders m_widened;
    // The folders below the root that were opened last, from the top down.
    std::vector<Level> m_opened;
    // The last of them, the only one held open; nothing while it has to be reached again.
    std::optional<OpenFolder> m_deepest;
};

}  // namespace pelko::platform
