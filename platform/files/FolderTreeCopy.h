#pragma once
// A copy of a tree that came from someone else (a guest's files moved to another volume), entry by
// entry and relative to held folders: a link goes as a link and is never followed, a few
// descriptors do at any depth the walk goes to, and folders whose mode keeps their owner out are
// read all the same and given their own mode back.

#include "platform/files/FolderTreeWalk.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/WidenedMode.h"

#include <optional>
#include <string>

namespace pelko::platform {

class FolderTreeCopy {
public:
    FolderTreeCopy() = delete;

    // Copies the entry `from` of `fromFolder` to the new entry `to` of `toFolder`: a file with its
    // data (its holes left holes), a link as a link, a folder with all it holds; each with its mode
    // and times. Nothing when all was copied; where and why the copy stopped otherwise (EEXIST:
    // `to` is taken; EOPNOTSUPP: a FIFO, socket or device, which no copy can stand for), what was
    // copied by then being the caller's to remove. The source's modes are as they were either way:
    // `notes` are told of each entry of the source opened to its owner for the moment (by its path
    // from `fromFolder`: "from", "from/inner") before its mode changes, and again once it is back.
    static std::optional<FolderTreeWalk::Failure> copyEntry(const OpenFolder& fromFolder,
                                                            const std::string& from,
                                                            const OpenFolder& toFolder, const std::string& to,
                                                            const WideningNotes& notes = {});
};

}  // namespace pelko::platform
