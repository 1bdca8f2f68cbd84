// The staging folder's life: made before the save, emptied into place or thrown away after it.
#include "platform/virt/SavedStateStaging.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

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
    std::error_code error;
    // Only one machine saves to a file at a time (it runs on the bundle's disk, which it locks),
    // so a staging folder found now is a leftover of a save that was killed.
    const std::string prefix = stagingPrefix(target);
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        const std::string name = entry->path().filename().string();
        if (name.size() > prefix.size() && name.starts_with(prefix) && !entry->is_symlink(ignored) &&
            entry->is_directory(ignored))
            fs::remove_all(entry->path(), ignored);
    }
    std::string pattern = (parent / (stagingPrefix(target) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw saveFailed("The virtual machine's state cannot be saved in '" + parent.string() +
                         "': " + std::strerror(errno) + ".");
    m_folder = pattern;
    m_stagedFile = m_folder / target.filename();
}

SavedStateStaging::~SavedStateStaging() {
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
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
