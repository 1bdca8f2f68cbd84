#pragma once
// Everything a machine is made of: boot loader, platform, processor count, memory
// and devices. Building one checks nothing; validate() holds it to the limits of
// this host before a machine may be made from it.

#include "platform/virt/AudioDeviceConfiguration.h"
#include "platform/virt/BootLoader.h"
#include "platform/virt/DirectorySharingDeviceConfiguration.h"
#include "platform/virt/GraphicsDeviceConfiguration.h"
#include "platform/virt/KeyboardConfiguration.h"
#include "platform/virt/NetworkDeviceConfiguration.h"
#include "platform/virt/PlatformConfiguration.h"
#include "platform/virt/PointingDeviceConfiguration.h"
#include "platform/virt/SerialPortConfiguration.h"
#include "platform/virt/SocketDeviceConfiguration.h"
#include "platform/virt/StorageDeviceConfiguration.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pelko::platform {

class VirtualMachineConfiguration {
public:
    template <typename T>
    using List = std::vector<std::shared_ptr<T>>;

    // The host's limits. Each guest processor is backed by a host processor, so
    // there are no more of them than the host has online; memory is limited to
    // the host's physical memory.
    static int minimumAllowedCPUCount();
    static int maximumAllowedCPUCount();
    static std::uint64_t minimumAllowedMemorySize();
    static std::uint64_t maximumAllowedMemorySize();

    // Throws VirtError (invalidVirtualMachineConfiguration) with the first broken rule.
    void validate() const;

    const std::shared_ptr<BootLoader>& bootLoader() const { return m_bootLoader; }
    void setBootLoader(std::shared_ptr<BootLoader> loader) { m_bootLoader = std::move(loader); }
    const std::shared_ptr<PlatformConfiguration>& platform() const { return m_platform; }
    void setPlatform(std::shared_ptr<PlatformConfiguration> platform) { m_platform = std::move(platform); }

    // As a stored configuration gives it, however large, so that validation names it as given.
    std::int64_t cpuCount() const { return m_cpuCount; }
    void setCpuCount(std::int64_t count) { m_cpuCount = count; }
    // Bytes.
    std::uint64_t memorySize() const { return m_memorySize; }
    void setMemorySize(std::uint64_t bytes) { m_memorySize = bytes; }

    const List<StorageDeviceConfiguration>& storageDevices() const { return m_storageDevices; }
    void setStorageDevices(List<StorageDeviceConfiguration> devices) {
        m_storageDevices = std::move(devices);
    }
    const List<NetworkDeviceConfiguration>& networkDevices() const { return m_networkDevices; }
    void setNetworkDevices(List<NetworkDeviceConfiguration> devices) {
        m_networkDevices = std::move(devices);
    }
    const List<SerialPortConfiguration>& serialPorts() const { return m_serialPorts; }
    void setSerialPorts(List<SerialPortConfiguration> ports) { m_serialPorts = std::move(ports); }
    const List<GraphicsDeviceConfiguration>& graphicsDevices() const { return m_graphicsDevices; }
    void setGraphicsDevices(List<GraphicsDeviceConfiguration> devices) {
        m_graphicsDevices = std::move(devices);
    }
    const List<KeyboardConfiguration>& keyboards() const { return m_keyboards; }
    void setKeyboards(List<KeyboardConfiguration> keyboards) { m_keyboards = std::move(keyboards); }
    const List<PointingDeviceConfiguration>& pointingDevices() const { return m_pointingDevices; }
    void setPointingDevices(List<PointingDeviceConfiguration> devices) {
        m_pointingDevices = std::move(devices);
    }
    const List<DirectorySharingDeviceConfiguration>& directorySharingDevices() const {
        return m_directorySharingDevices;
    }
    void setDirectorySharingDevices(List<DirectorySharingDeviceConfiguration> devices) {
        m_directorySharingDevices = std::move(devices);
    }
    const List<AudioDeviceConfiguration>& audioDevices() const { return m_audioDevices; }
    void setAudioDevices(List<AudioDeviceConfiguration> devices) { m_audioDevices = std::move(devices); }
    const List<SocketDeviceConfiguration>& socketDevices() const { return m_socketDevices; }
    void setSocketDevices(List<SocketDeviceConfiguration> devices) { m_socketDevices = std::move(devices); }

private:
    std::shared_ptr<BootLoader> m_bootLoader;
    std::shared_ptr<PlatformConfiguration> m_platform;
    std::int64_t m_cpuCount = 1;
    std::uint64_t m_memorySize = 512ull << 20;
    List<StorageDeviceConfiguration> m_storageDevices;
    List<NetworkDeviceConfiguration> m_networkDevices;
    List<SerialPortConfiguration> m_serialPorts;
    List<GraphicsDeviceConfiguration> m_graphicsDevices;
    List<KeyboardConfiguration> m_keyboards;
    List<PointingDeviceConfiguration> m_pointingDevices;
    List<DirectorySharingDeviceConfiguration> m_directorySharingDevices;
    List<AudioDeviceConfiguration> m_audioDevices;
    List<SocketDeviceConfiguration> m_socketDevices;
};

}  // namespace pelko::platform
