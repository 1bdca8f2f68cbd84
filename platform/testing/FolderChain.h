#pragma once
// Test helper: a chain of folders of one name, each in the one before, as deep as a path can name
// or deeper, made, given modes and measured relative to one another; and cutting such a chain into
// pieces a path can reach again, so that a test's temporary folder can be removed by path
// afterwards.

#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Gives the folders named `name` below `top` their modes, the first being level 1: each is given
// its mode once the one below it is open, so that a chain of shut folders can be made as anyone.
inline void setFolderChainModes(const std::filesystem::path& top, const std::string& name,
                                const std::function<mode_t(int)>& modeOfLevel) {
    platform::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; folder; ++level) {
        platform::UniqueFd inner(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (level > 0)
            ::fchmod(folder.get(), modeOfLevel(level));
        folder = std::move(inner);
    }
}

// The modes of the folders named `name` that follow one another below `top`, never through a
// link, the first being that of level 1. A folder that keeps its owner out is opened to them for
// the moment it is gone through and shut again, two descriptors at a time: for an ordinary user.
// `atTheBottom` is handed the deepest folder, open to its owner.
inline std::vector<mode_t> folderChainModes(const std::filesystem::path& top, const std::string& name,
                                            const std::function<void(int)>& atTheBottom = {}) {
    std::vector<mode_t> modes;
    platform::UniqueFd above(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<mode_t> aboveShut;
    while (above) {
        struct stat status {};
        if (::fstatat(above.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
            break;
        const mode_t mode = status.st_mode & 07777;
        modes.push_back(mode);
        const bool shut = (mode & 0500) != 0500;
        if (shut)
            ::fchmodat(above.get(), name.c_str(), mode | 0700, 0);
        platform::UniqueFd inner(
            ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner && shut)
            ::fchmodat(above.get(), name.c_str(), mode, 0);
        if (aboveShut)
            ::fchmod(above.get(), *aboveShut);
        aboveShut = shut ? std::optional(mode) : std::nullopt;
        above = std::move(inner);
    }
    if (above && atTheBottom)
        atTheBottom(above.get());
    if (above && aboveShut)
        ::fchmod(above.get(), *aboveShut);
    return modes;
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
