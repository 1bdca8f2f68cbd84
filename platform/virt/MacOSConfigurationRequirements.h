#pragma once
// The hardware a restore image's system needs: the hardware model it runs on and
// the least processor count and memory it accepts.

#include "platform/virt/MacHardwareModel.h"

#include <cstdint>

namespace pelko::platform {

class MacOSConfigurationRequirements {
public:
    MacOSConfigurationRequirements(MacHardwareModel hardwareModel, int minimumSupportedCPUCount,
                                   std::uint64_t minimumSupportedMemorySize)
        : m_hardwareModel(std::move(hardwareModel)),
          m_minimumSupportedCPUCount(minimumSupportedCPUCount),
          m_minimumSupportedMemorySize(minimumSupportedMemorySize) {}

    const MacHardwareModel& hardwareModel() const { return m_hardwareModel; }
    int minimumSupportedCPUCount() const { return m_minimumSupportedCPUCount; }
    // Bytes.
    std::uint64_t minimumSupportedMemorySize() const { return m_minimumSupportedMemorySize; }

private:
    MacHardwareModel m_hardwareModel;
    int m_minimumSupportedCPUCount;
    std::uint64_t m_minimumSupportedMemorySize;
};

}  // namespace pelko::platform
