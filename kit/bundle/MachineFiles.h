#pragma once
// Reading a bundle's machine files back: the hardware model and the machine identifier that
// creation wrote. The sentences name the file, so quenby and the builder report the same.

#include "platform/virt/MacHardwareModel.h"
#include "platform/virt/MacMachineIdentifier.h"

#include <filesystem>

namespace pelko::kit {

// VMError when the bytes are no hardware model, or a model this host cannot run; read
// errors (FileSystemError) pass through.
platform::MacHardwareModel loadHardwareModel(const std::filesystem::path& url);

// VMError when the bytes are no machine identifier; read errors pass through.
platform::MacMachineIdentifier loadMachineIdentifier(const std::filesystem::path& url);

}  // namespace pelko::kit
