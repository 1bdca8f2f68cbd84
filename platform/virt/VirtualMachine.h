#pragma once
// A simulated machine made from a validated configuration and bound to the queue
// on which it is used and on which it reports.

#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/VirtualMachineConfiguration.h"

#include <memory>

namespace pelko::platform {

class VirtualMachine {
public:
    // Whether this host can run machines. The simulation runs anywhere; setting the
    // environment variable PELKOVM_SIMULATE_UNSUPPORTED_HOST to 1 makes it answer
    // no, so that the refusal can be exercised.
    static bool isSupported();

    // Throws VirtError when the configuration does not validate.
    VirtualMachine(std::shared_ptr<const VirtualMachineConfiguration> configuration,
                   std::shared_ptr<DispatchQueue> queue);

    const VirtualMachineConfiguration& configuration() const { return *m_configuration; }
    DispatchQueue& queue() const { return *m_queue; }

private:
    std::shared_ptr<const VirtualMachineConfiguration> m_configuration;
    std::shared_ptr<DispatchQueue> m_queue;
};

}  // namespace pelko::platform
