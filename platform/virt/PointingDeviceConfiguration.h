#pragma once
// The machine's pointing devices; a USB device reporting absolute screen
// coordinates, so the guest's pointer follows the host's exactly.

namespace pelko::platform {

class PointingDeviceConfiguration {
public:
    virtual ~PointingDeviceConfiguration() = default;
};

class USBScreenCoordinatePointingDeviceConfiguration : public PointingDeviceConfiguration {};

}  // namespace pelko::platform
