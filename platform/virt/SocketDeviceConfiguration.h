#pragma once
// The machine's socket device: the virtio vsock through which the host reaches
// services in the guest by port number. A machine has at most one.

namespace pelko::platform {

class SocketDeviceConfiguration {
public:
    virtual ~SocketDeviceConfiguration() = default;
};

class VirtioSocketDeviceConfiguration : public SocketDeviceConfiguration {};

}  // namespace pelko::platform
