// The staging folder's life: made before the save, emptied into place or thrown away after it.
#include "platform/virt/SavedStateStaging.h"

#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pelko::platform {

namespace {

namespace fs = std::filesystem;

std::string stagingPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".saving-";
}

VirtError saveFailed(const std::string& sentence) {
    return VirtError(VirtError::Code::saveFailed, sentence);
}

}  // namespace

SavedStateStaging::SavedStateStaging(const fs::path& target) : m_target(target) {
    const fs::path parent = target.parent_path();
    // Only one machine saves to a file at a time (it runs on the bundle's disk, which it locks),
    // so a staging folder found now is a leftover of a save that was killed.
    const std::string prefix = stagingPrefix(target);
    if (const auto folder = OpenFolder::open(parent))
        for (const std::string& name : folder->names()) {
            const auto status = folder->entryStatus(name);
            if (name.size() > prefix.size() && name.starts_with(prefix) && status && S_ISDIR(status->st_mode))
                folder->remove(name);
        }
    std::string pattern = (parent / (stagingPrefix(target) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw saveFailed("The virtual machine's state cannot be saved in '" + parent.string() +
                         "': " + std::strerror(errno) + ".");
    m_folder = pattern;
    m_stagedFile = m_folder / target.filename();
}

SavedStateStaging::~SavedStateStaging() {
    if (const auto parent = OpenFolder::open(m_folder.parent_path()))
        parent->remove(m_folder.filename().string());
}

void SavedStateStaging::commit() {
    if (::rename(m_stagedFile.c_str(), m_target.c_str()) != 0)
        throw saveFailed("The saved state could not be moved to '" + m_target.string() +
                         "': " + std::strerror(errno) + ".");
    // The rename is what makes the save count, so it must survive a crash of the host too.
    const UniqueFd parent(::open(m_target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || ::fsync(parent.get()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(m_target.c_str());
        throw saveFailed("The saved state in '" + m_target.string() +
                         "' could not be made durable: " + reason + ".");
    }
}

}  // namespace pelko::platform
