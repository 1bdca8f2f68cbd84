// Making a machine: only a configuration that holds to the host's limits becomes one.
#include "platform/virt/VirtualMachine.h"

#include <QByteArray>

namespace pelko::platform {

bool VirtualMachine::isSupported() {
    return qgetenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST") != "1";
}

VirtualMachine::VirtualMachine(std::shared_ptr<const VirtualMachineConfiguration> configuration,
                               std::shared_ptr<DispatchQueue> queue)
    : m_configuration(std::move(configuration)), m_queue(std::move(queue)) {
    m_configuration->validate();
}

}  // namespace pelko::platform
