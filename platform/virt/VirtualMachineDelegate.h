#pragma once
// What a machine tells its owner about an end it did not ask for. Both calls come on the
// machine's queue, after the machine has reached its new state.

#include <exception>

namespace pelko::platform {

class VirtualMachine;

class VirtualMachineDelegate {
public:
    virtual ~VirtualMachineDelegate() = default;

    // The guest shut down by itself or after a stop request; the machine is stopped.
    virtual void guestDidStop(VirtualMachine& virtualMachine) = 0;
    // The machine ended for another reason (the guest crashed or failed); it is in the error
    // state. The error is a VirtError with the sentence that says what happened.
    virtual void didStopWithError(VirtualMachine& virtualMachine, std::exception_ptr error) = 0;
};

}  // namespace pelko::platform
