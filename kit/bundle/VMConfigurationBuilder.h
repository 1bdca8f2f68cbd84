#pragma once
// Turns one VM bundle into a complete, validated machine configuration for a macOS guest:
// boot loader, platform identity, boot disk, guest tools image, one network card, serial
// console, display and input, one shared-directory device, sound and the vsock device. Every
// process that boots or installs a VM builds its machine here.

#include "kit/bundle/MainBundle.h"
#include "kit/bundle/RuntimeSharedFolderOverride.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMStoredConfig.h"
#include "platform/virt/VirtualMachineConfiguration.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace pelko::kit {

class VMConfigurationBuilder {
public:
    // Keeps copies; make a new builder for each build.
    VMConfigurationBuilder(VMFileLayout layout, VMStoredConfig storedConfig)
        : m_layout(std::move(layout)), m_storedConfig(std::move(storedConfig)) {}

    const VMFileLayout& layout() const { return m_layout; }
    const VMStoredConfig& storedConfig() const { return m_storedConfig; }
    // The disk the machine boots from and an installer writes: the bundle's "disk.img" unless set
    // (an installation writes a staged copy that takes the disk's place once it is whole).
    void setBootDiskURL(std::filesystem::path url) { m_bootDiskURL = std::move(url); }

    // Reads the machine files by their fixed names in the bundle and checks the shared
    // folders; writes nothing. The "[VMConfigurationBuilder] …" network lines go to the console
    // (the category "pelkovm.configuration.stdout").
    // headless leaves out display, keyboard and pointer; connectSerialToStandardIO ties the
    // console to this process's standard input and output; a runtime folder replaces the
    // stored shared folders for this build only. Throws VMError with one sentence, or passes
    // the read error of a machine file (FileSystemError) or the platform's error of a disk
    // attachment (VirtError) through.
    std::shared_ptr<platform::VirtualMachineConfiguration> makeConfiguration(
        bool headless, bool connectSerialToStandardIO,
        const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const;

    // The guest tools image "PelkoTools.dmg": among the main bundle's resources, beside the
    // main bundle (where the per-VM helper copy has it), or under "build/xcode" of the
    // current directory; the first that exists.
    static std::optional<std::filesystem::path> findPelkoToolsDMG(
        const MainBundle& mainBundle, const std::filesystem::path& currentDirectory);

private:
    VMFileLayout m_layout;
    VMStoredConfig m_storedConfig;
    std::optional<std::filesystem::path> m_bootDiskURL;
};

}  // namespace pelko::kit
