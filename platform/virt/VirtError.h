#pragma once
// The error of the simulated Virtualization layer: a kind, for callers that branch
// on it, and one complete sentence that says what went wrong.

#include <stdexcept>
#include <string>

namespace pelko::platform {

class VirtError : public std::runtime_error {
public:
    enum class Code {
        invalidVirtualMachineConfiguration,
        invalidDiskImage,
        diskImageInUse,
        invalidRestoreImage,
        restoreImageLoadFailed,
        installationFailed,
        operationCancelled,
        notSupported,
        internalError,
        // The machine's state does not allow the operation (starting a running machine, ...).
        invalidVirtualMachineState,
        saveFailed,
        restoreFailed,
        // A guest port refused the connection, or the machine was not running.
        connectionFailed,
    };

    VirtError(Code code, const std::string& message) : std::runtime_error(message), m_code(code) {}

    Code code() const { return m_code; }
    std::string message() const { return what(); }

private:
    Code m_code;
};

}  // namespace pelko::platform
