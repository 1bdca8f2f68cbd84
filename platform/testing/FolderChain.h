#pragma once
// Test helper: a chain of folders of one name, each in the one before, deeper than any path can
// name, made and measured relative to one another; and cutting such a chain into pieces a path
// can reach again, so that a test's temporary folder can be removed by path afterwards.

#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace pelko::testing {

// Makes `levels` folders named `name` below `top`; the deepest holds an empty file "bottom".
// False when a step fails.
inline bool makeFolderChain(const std::filesystem::path& top, int levels, const std::string& name) {
    platform::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; folder && level < levels; ++level) {
        if (::mkdirat(folder.get(), name.c_str(), 0700) != 0)
            return false;
        folder = platform::UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder && platform::UniqueFd(::openat(folder.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// How many folders named `name` follow one another below `top`, never through a link.
inline int folderChainLength(const std::filesystem::path& top, const std::string& name) {
    platform::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int levels = 0;
    while (folder) {
        platform::UniqueFd inner(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner)
            break;
        folder = std::move(inner);
        ++levels;
    }
    return levels;
}

// Moves every tenth folder of the chain below `top` up into `top` ("piece0", "piece1", …).
inline void cutFolderChain(const std::filesystem::path& top, const std::string& name) {
    const platform::UniqueFd topFolder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 1, piece = 0; folder; ++level) {
        if (level % 10 == 0) {
            const std::string pieceName = "piece" + std::to_string(piece++);
            if (::renameat(folder.get(), name.c_str(), topFolder.get(), pieceName.c_str()) != 0)
                return;
            folder = platform::UniqueFd(
                ::openat(topFolder.get(), pieceName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        folder = platform::UniqueFd(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

}  // namespace pelko::testing
