#pragma once
// The machine's platform: for a Mac guest its hardware model, its identity and its
// firmware storage. A new Mac platform has a fresh machine identifier and no
// hardware model or storage; validation asks for all three.

#include "platform/virt/MacAuxiliaryStorage.h"
#include "platform/virt/MacHardwareModel.h"
#include "platform/virt/MacMachineIdentifier.h"

#include <memory>
#include <optional>

namespace pelko::platform {

class PlatformConfiguration {
public:
    virtual ~PlatformConfiguration() = default;
};

class MacPlatformConfiguration : public PlatformConfiguration {
public:
    const std::optional<MacHardwareModel>& hardwareModel() const { return m_hardwareModel; }
    void setHardwareModel(MacHardwareModel model) { m_hardwareModel = std::move(model); }

    const MacMachineIdentifier& machineIdentifier() const { return m_machineIdentifier; }
    void setMachineIdentifier(MacMachineIdentifier identifier) {
        m_machineIdentifier = std::move(identifier);
    }

    const std::shared_ptr<MacAuxiliaryStorage>& auxiliaryStorage() const { return m_auxiliaryStorage; }
    void setAuxiliaryStorage(std::shared_ptr<MacAuxiliaryStorage> storage) {
        m_auxiliaryStorage = std::move(storage);
    }

private:
    std::optional<MacHardwareModel> m_hardwareModel;
    MacMachineIdentifier m_machineIdentifier;
    std::shared_ptr<MacAuxiliaryStorage> m_auxiliaryStorage;
};

}  // namespace pelko::platform
