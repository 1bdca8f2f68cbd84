// Anchors the device interface's virtual table in the platform library.
#include "platform/virt/VirtioSocketDevice.h"

namespace pelko::platform {

VirtioSocketDevice::~VirtioSocketDevice() = default;

}  // namespace pelko::platform
