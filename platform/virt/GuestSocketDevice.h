#pragma once
// The socket device of a simulated machine: a guest port is the socket "vsock-<port>.sock" in the
// running guest's folder, so connecting to the port connects to that socket.

#include "platform/virt/VirtioSocketDevice.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace pelko::platform {

class GuestSocketDevice : public VirtioSocketDevice {
public:
    // Gives the socket path of a port while a guest runs, nothing otherwise.
    using PortLookup = std::function<std::optional<std::filesystem::path>(std::uint32_t port)>;

    explicit GuestSocketDevice(PortLookup lookup) : m_lookup(std::move(lookup)) {}

    // Decided at once on the calling thread, where the completion then runs; only a connect that
    // waits for room in the guest's backlog runs on a global queue and completes there. A stopped
    // machine, a port nobody serves and a refused connection fail with VirtError
    // (connectionFailed). On a paused machine the connection is made but stalls until it resumes.
    void connect(std::uint32_t toPort, Completion<VirtioSocketConnection> completion) override;

private:
    PortLookup m_lookup;
};

}  // namespace pelko::platform
