#pragma once
// What the VM view's drop zone hands on: files to send to the guest, or folders to share with
// it together with the loose files of the same drop. The view decides nothing about transfers.

#include "helper/services/FileWithRelativePath.h"

#include <filesystem>
#include <vector>

namespace pelko::helper {

class FileTransferDelegate {
public:
    virtual ~FileTransferDelegate() = default;

    virtual void fileTransferDidReceiveFiles(const std::vector<FileWithRelativePath>& files) = 0;
    virtual void fileTransferDidRequestShareFolders(const std::vector<std::filesystem::path>& folders,
                                                    bool readOnly,
                                                    const std::vector<FileWithRelativePath>& copyFiles) = 0;
};

}  // namespace pelko::helper
