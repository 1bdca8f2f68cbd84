#pragma once
// The machine's virtio socket device, through which the host opens streams to guest ports.

#include "platform/dispatch/Result.h"
#include "platform/virt/VirtioSocketConnection.h"

#include <cstdint>

namespace pelko::platform {

class VirtioSocketDevice {
public:
    virtual ~VirtioSocketDevice();

    // Connects to a guest port. The completion runs exactly once, on any thread, with the open
    // connection or with the reason it failed (nothing listening on the port, a stopped machine).
    virtual void connect(std::uint32_t toPort, Completion<VirtioSocketConnection> completion) = 0;

protected:
    VirtioSocketDevice() = default;
};

}  // namespace pelko::platform
