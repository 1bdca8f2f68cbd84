// The name rule of multiple directory shares.
#include "platform/virt/DirectoryShare.h"

#include "platform/virt/VirtError.h"

namespace pelko::platform {

bool MultipleDirectoryShare::isValidName(const std::string& name) {
    // "." and ".." would name the folder itself or its parent. Of the separators only '/' is
    // refused, so "a\b" passes as one name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

MultipleDirectoryShare::MultipleDirectoryShare(Directories directories)
    : m_directories(std::move(directories)) {
    // Reads the member, since the parameter has been moved from; an empty map passes.
    for (const auto& [name, directory] : m_directories) {
        if (!isValidName(name))
            throw VirtError(VirtError::Code::invalidVirtualMachineConfiguration,
                            "The directory share name '" + name + "' is not a valid folder name.");
    }
}

}  // namespace pelko::platform
