// The fixed file names of a VM bundle.
#include "kit/bundle/VMFileLayout.h"

#include "kit/bundle/FileSystemError.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace pelko::kit {

std::filesystem::path VMFileLayout::helperAppURL(std::string_view vmName) const {
    std::string name(vmName);
    for (char& c : name)
        if (c == '/' || c == ':')
            c = '-';
    return helperDirectoryURL() / (name + ".app");
}

std::filesystem::path VMFileLayout::slotIconURL(int index) const {
    return m_bundleURL / ("slot-icon-" + std::to_string(index) + ".png");
}

void VMFileLayout::ensureBundleDirectory() const {
    std::error_code error;
    if (std::filesystem::exists(m_bundleURL, error))
        return;
    std::filesystem::create_directories(m_bundleURL, error);
    if (error)
        throw FileSystemError("create the folder", m_bundleURL, error);
    // The disk holds the guest's data, and the folder above is often readable by everyone.
    std::filesystem::permissions(m_bundleURL, std::filesystem::perms::owner_all, error);
    if (error)
        throw FileSystemError("make private the folder", m_bundleURL, error);
}

void VMFileLayout::makeSnapshotsDirectory() const {
    if (::mkdir(snapshotsDirectoryURL().c_str(), 0700) != 0 && errno != EEXIST)
        throw FileSystemError::fromErrno("create the folder", snapshotsDirectoryURL());
}

}  // namespace pelko::kit
