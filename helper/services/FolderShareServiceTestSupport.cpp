// The shared-folder tests' machine: built, installed and started as the framework would.
#include "helper/services/FolderShareServiceTestSupport.h"

#include "platform/virt/DirectorySharingDevice.h"

namespace pelko::helper::testing {

namespace fs = std::filesystem;
using namespace platform;

namespace {

// The guest stays off until start() is called, so a test can inspect the device without booting.
TestMachine::Options sharingOptions(bool withSharingDevice,
                                    const SharingTestMachine::Entries& initialFolders) {
    TestMachine::Options options;
    options.startNow = false;
    // With a device but no initial folders the option is set to an empty map; without a device it
    // is not set at all. That difference is what separates the two machines.
    if (withSharingDevice) {
        MultipleDirectoryShare::Directories directories;
        for (const auto& [name, entry] : initialFolders)
            directories.emplace(name, SharedDirectory(entry.first, entry.second));
        options.sharedDirectories = std::move(directories);
    }
    return options;
}

}  // namespace

SharingTestMachine::SharingTestMachine(bool withSharingDevice, const Entries& initialFolders)
    : m_machine(sharingOptions(withSharingDevice, initialFolders)) {}

// Asking twice for one relative path returns the same folder, since existing directories are no
// error here.
fs::path SharingTestMachine::folder(const std::string& relative) const {
    const fs::path path = m_machine.scratchPath("folders") / relative;
    fs::create_directories(path);
    return path;
}

// Runs on the machine's queue and waits for the result, so changes queued before it are included.
// The machine must have a sharing device, as the first one is read.
SharingTestMachine::Entries SharingTestMachine::deviceShare() const {
    return queue()->sync([machine = virtualMachine()] {
        Entries entries;
        const auto device =
            std::dynamic_pointer_cast<VirtioFileSystemDevice>(machine->directorySharingDevices().front());
        // No share, or one of another kind, reads as an empty map.
        if (const auto* multiple = dynamic_cast<const MultipleDirectoryShare*>(device->share().get()))
            for (const auto& [name, directory] : multiple->directories())
                entries.emplace(name, std::make_pair(directory.url(), directory.isReadOnly()));
        return entries;
    });
}

}  // namespace pelko::helper::testing
