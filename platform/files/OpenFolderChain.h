#pragma once
// The folders from a root down to the one last asked for, each opened relative to the one above
// it and never through a link: for bringing a tree someone else described into a folder, entry
// after entry in an order where a folder comes before what it holds, with one descriptor per
// level of the tree rather than one per folder.

#include "platform/files/OpenFolder.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::platform {

class OpenFolderChain {
public:
    // The root stays the caller's and outlives the chain.
    explicit OpenFolderChain(const OpenFolder& root);

    // The folder at the "/"-separated path relative to the root ("" for the root itself), reached
    // through real folders only; nothing when a step is missing or no folder of its own (a link,
    // a file), errno then says why. The folder stays valid until the next call; a folder of the
    // chain that the caller removes meanwhile is not noticed.
    const OpenFolder* folder(std::string_view relative);

    // Splits a "/"-separated relative path into the path of its folder and its own name.
    static std::pair<std::string_view, std::string_view> split(std::string_view relative);

private:
    const OpenFolder& m_root;
    // The folders below the root that were opened last, each with its name.
    std::vector<std::pair<std::string, OpenFolder>> m_opened;
};

}  // namespace pelko::platform
