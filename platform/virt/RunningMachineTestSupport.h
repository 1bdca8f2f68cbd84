#pragma once
// Test helpers for machines that run: an installed configuration, operations driven on the
// machine's queue and waited for, a delegate that records what it is told, and the checks that
// nothing of a guest is left behind.

#include "platform/testing/ChildProcesses.h"
#include "platform/virt/GuestControl.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtualMachine.h"

#include <QTemporaryDir>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelko::platform::testing {

// A valid configuration (see makeValidConfiguration) whose boot disk the installer has installed,
// with a 640 by 480 display, a directory-sharing device without a share and a NAT network card.
std::shared_ptr<VirtualMachineConfiguration> makeInstalledConfiguration(const std::filesystem::path& folder);

// Runs the operation on the machine's queue and waits for its completion.
Result<void> onQueue(VirtualMachine& machine,
                     const std::function<void(VirtualMachine&, Completion<void>)>& operation);
// Runs the block on the machine's queue and waits for it; exceptions reach the caller.
void onQueue(VirtualMachine& machine, const std::function<void(VirtualMachine&)>& block);

// The sentence of a failed result, or "" when it succeeded.
std::string failureOf(const Result<void>& result);
// The code of a failed result's VirtError; throws when it is no VirtError.
VirtError::Code codeOf(const Result<void>& result);

class RecordingDelegate : public VirtualMachineDelegate {
public:
    void guestDidStop(VirtualMachine& virtualMachine) override;
    void didStopWithError(VirtualMachine& virtualMachine, std::exception_ptr error) override;

    // Waits (up to 30 s) until the delegate has been called at least once.
    bool waitForCall();
    int stops() const;
    std::vector<std::string> errors() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_called;
    int m_stops = 0;
    std::vector<std::string> m_errors;
};

// One control request to the running machine's guest.
GuestControlReply guestControl(const VirtualMachine& machine, const nlohmann::json& request);

// Connects through the machine's socket device; throws the connect's error.
VirtioSocketConnection connectToPort(VirtualMachine& machine, std::uint32_t port);
// Reads until the peer closes (or 30 s pass).
std::string readToEnd(int fd);
// Sends a one-shot HTTP request on guest port 5000 (with a JSON body, when there is one) and
// returns the whole reply.
std::string agentRequest(VirtualMachine& machine, const std::string& method, const std::string& path,
                         const std::string& jsonBody = {});
// The same through the socket at the path (a guest's "vsock-5000.sock"), without a machine.
std::string agentRequestAt(const std::filesystem::path& socket, const std::string& method,
                           const std::string& path, const std::string& jsonBody = {});

using pelko::testing::childProcesses;

}  // namespace pelko::platform::testing
