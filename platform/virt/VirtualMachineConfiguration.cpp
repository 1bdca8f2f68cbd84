// The host's limits and the rules a configuration must meet before a machine is made.
#include "platform/virt/VirtualMachineConfiguration.h"

#include "platform/virt/VirtError.h"

#include <unistd.h>

#include <algorithm>

namespace pelko::platform {

namespace {
constexpr std::uint64_t kMiB = 1ull << 20;

// Only builds the error; the caller throws it, so each rule in validate() reads as a condition
// followed by its throw.
VirtError invalid(const std::string& sentence) {
    return VirtError(VirtError::Code::invalidVirtualMachineConfiguration, sentence);
}
}  // namespace

int VirtualMachineConfiguration::minimumAllowedCPUCount() {
    return 1;
}

int VirtualMachineConfiguration::maximumAllowedCPUCount() {
    // sysconf returns -1 when it cannot tell the count, which becomes 1 here, so the maximum never
    // falls below the minimum. The literal is a long because std::max needs both arguments of one
    // type.
    return std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
}

std::uint64_t VirtualMachineConfiguration::minimumAllowedMemorySize() {
    return 128 * kMiB;
}

std::uint64_t VirtualMachineConfiguration::maximumAllowedMemorySize() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Either query may return -1. The size then counts as 0, and the result below falls back to
    // the minimum instead of a huge wrapped product.
    const std::uint64_t physical =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                                  : 0;
    // Rounded down to a whole mebibyte, so that the maximum itself passes the whole-mebibyte rule
    // in validate(): 1000.5 MiB of physical memory gives 1000 MiB.
    return std::max(minimumAllowedMemorySize(), physical / kMiB * kMiB);
}

void VirtualMachineConfiguration::validate() const {
    if (!m_bootLoader)
        throw invalid("A boot loader must be set.");
    if (!m_platform)
        throw invalid("A platform must be set.");
    const auto* mac = dynamic_cast<const MacPlatformConfiguration*>(m_platform.get());
    if (dynamic_cast<const MacOSBootLoader*>(m_bootLoader.get()) && !mac)
        throw invalid("The macOS boot loader requires a Mac platform.");
    // Checked for any Mac platform, whichever boot loader is set. The null test on the hardware
    // model must stay ahead of the isSupported() call, which dereferences it.
    if (mac) {
        if (!mac->hardwareModel())
            throw invalid("The Mac platform must have a hardware model.");
        if (!mac->hardwareModel()->isSupported())
            throw invalid("The hardware model " + mac->hardwareModel()->description() +
                          " is not supported on this host.");
        if (!mac->auxiliaryStorage())
            throw invalid("The Mac platform must have an auxiliary storage.");
    }

    const int minCPUs = minimumAllowedCPUCount();
    const int maxCPUs = maximumAllowedCPUCount();
    if (m_cpuCount < minCPUs)
        throw invalid("The virtual CPU count " + std::to_string(m_cpuCount) + " is below the minimum of " +
                      std::to_string(minCPUs) + ".");
    if (m_cpuCount > maxCPUs)
        throw invalid("The virtual CPU count " + std::to_string(m_cpuCount) + " exceeds the maximum of " +
                      std::to_string(maxCPUs) + " on this host.");

    // Comes before the range rules, whose messages divide down to MiB: 134217729 bytes, one over
    // 128 MiB, is reported here in bytes, where a division would show a plain 128. A size of 0
    // passes here and fails the minimum.
    if (m_memorySize % kMiB != 0)
        throw invalid("The memory size " + std::to_string(m_memorySize) +
                      " bytes is not a whole number of mebibytes.");
    const std::uint64_t minMemory = minimumAllowedMemorySize();
    const std::uint64_t maxMemory = maximumAllowedMemorySize();
    if (m_memorySize < minMemory)
        throw invalid("The memory size of " + std::to_string(m_memorySize / kMiB) +
                      " MiB is below the minimum of " + std::to_string(minMemory / kMiB) + " MiB.");
    if (m_memorySize > maxMemory)
        throw invalid("The memory size of " + std::to_string(m_memorySize / kMiB) +
                      " MiB exceeds the maximum of " + std::to_string(maxMemory / kMiB) +
                      " MiB on this host.");

    if (m_socketDevices.size() > 1)
        throw invalid("A virtual machine can have at most one socket device.");
}

}  // namespace pelko::platform
