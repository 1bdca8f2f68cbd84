#pragma once
// The edit sheet's values as the form shows them, read from a bundle and stored back. Both run
// off the main thread. Storing goes through the framework first (it refuses a running VM and
// judges every figure, folder and port), then sets the network and icon mode in the record, then
// writes or removes "icon.png" and the folder's file-manager icon as the icon choice says.

#include "app/library/VMIconChoice.h"
#include "kit/bundle/NetworkConfig.h"
#include "kit/bundle/PortForwardConfig.h"
#include "kit/bundle/SharedFolderConfig.h"

#include <QString>

#include <filesystem>
#include <vector>

namespace pelko::app {

struct EditVMSettings {
    QString cpuCount = "4";
    QString memoryGiB = "8";
    QString diskGiB;
    std::vector<kit::SharedFolderConfig> sharedFolders;
    std::vector<kit::PortForwardConfig> portForwards;
    kit::NetworkConfig networkConfig;
    VMIconChoice icon;

    // The bundle's record as the form shows it: whole GiB rounded down, a legacy single shared
    // folder as one entry. The framework's refusals and file errors pass through.
    static EditVMSettings load(const std::filesystem::path& libraryRoot,
                               const std::filesystem::path& bundleURL);
    // The fixed values shown when the application runs for interface tests.
    static EditVMSettings uiTestingFixture();

    // CPU and memory texts that do not read store 4 and 8; blank folders and forwards with a zero
    // port are left out. Throws the framework's refusal or the first failed write; what was
    // stored before it stays.
    void save(const std::filesystem::path& libraryRoot, const std::filesystem::path& bundleURL) const;
};

}  // namespace pelko::app
