// Connecting a guest port: a Unix-domain stream connect to the port's socket.
#include "platform/virt/GuestSocketDevice.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/VirtError.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

namespace {

VirtioSocketConnection connectTo(const std::filesystem::path& socket, std::uint32_t port) {
    const auto refused = [&](const std::string& why) {
        return VirtError(VirtError::Code::connectionFailed, "The connection to port " + std::to_string(port) +
                                                                " of the virtual machine failed: " + why);
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path)
        throw refused("the socket path is too long.");
    std::memcpy(address.sun_path, path.data(), path.size());
    VirtioSocketConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.fileDescriptor() < 0)
        throw refused(std::string(std::strerror(errno)) + ".");
    int result;
    do {
        result = ::connect(connection.fileDescriptor(), reinterpret_cast<const sockaddr*>(&address),
                           sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED)
            throw refused("nothing listens on the port.");
        throw refused(std::string(std::strerror(errno)) + ".");
    }
    return connection;
}

}  // namespace

void GuestSocketDevice::connect(std::uint32_t toPort, Completion<VirtioSocketConnection> completion) {
    const auto socket = m_lookup(toPort);
    DispatchQueue::global(QualityOfService::userInitiated)
        .async([socket, toPort, completion = std::move(completion)] {
            completion(captureResult([&] {
                if (!socket)
                    throw VirtError(VirtError::Code::connectionFailed,
                                    "The connection to port " + std::to_string(toPort) +
                                        " failed: the virtual machine is not running.");
                return connectTo(*socket, toPort);
            }));
        });
}

}  // namespace pelko::platform
