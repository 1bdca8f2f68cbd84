// Connecting a guest port: a Unix-domain stream connect to the port's socket.
#include "platform/virt/GuestSocketDevice.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/UnixSocketAddress.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace pelko::platform {

namespace {

// Only builds the error, leaving the throw to the caller. `why` ends the sentence, so it brings
// its own full stop.
VirtError refusal(std::uint32_t port, const std::string& why) {
    return VirtError(VirtError::Code::connectionFailed, "The connection to port " + std::to_string(port) +
                                                            " of the virtual machine failed: " + why);
}

// A socket address holds only a short path (108 bytes on Linux, the closing NUL included), so one
// in a deeply nested folder fails here, before a socket is made.
sockaddr_un addressOf(const std::filesystem::path& socket, std::uint32_t port) {
    const auto address = unixSocketAddress(socket);
    if (!address)
        throw refusal(port, "the socket path is too long.");
    return *address;
}

// ENOENT means that no socket file is there, ECONNREFUSED that the file is there but nobody
// listens on it; to the caller both are a port nobody serves.
VirtError connectFailure(std::uint32_t port, int error) {
    if (error == ENOENT || error == ECONNREFUSED)
        return refusal(port, "nothing listens on the port.");
    return refusal(port, std::string(std::strerror(error)) + ".");
}

// The worker's way: the socket blocks, so a full backlog holds this thread inside the connect
// until the guest accepts, instead of ending in EAGAIN.
VirtioSocketConnection connectTo(const std::filesystem::path& socket, std::uint32_t port) {
    const sockaddr_un address = addressOf(socket, port);
    VirtioSocketConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.fileDescriptor() < 0)
        throw refusal(port, std::string(std::strerror(errno)) + ".");
    if (const int error = connectUnixSocket(connection.fileDescriptor(), address))
        throw connectFailure(port, error);
    return connection;
}

// A local stream connect is decided at once unless the guest's backlog is full (EAGAIN): then
// nothing, and the caller waits for room on a worker.
std::optional<VirtioSocketConnection> connectAtOnce(const std::filesystem::path& socket, std::uint32_t port) {
    const sockaddr_un address = addressOf(socket, port);
    // SOCK_NONBLOCK keeps the calling thread from waiting: a full backlog then shows as EAGAIN.
    VirtioSocketConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = connection.fileDescriptor();
    if (fd < 0)
        throw refusal(port, std::string(std::strerror(errno)) + ".");
    const int error = connectUnixSocket(fd, address);
    // Nothing stays pending after EAGAIN on a Unix-domain socket, so this one is given up and the
    // worker starts over with a new one.
    if (error == EAGAIN)
        return std::nullopt;
    if (error != 0)
        throw connectFailure(port, error);
    // Handed over as a blocking socket, as the worker's connect gives it.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        throw refusal(port, std::string(std::strerror(errno)) + ".");
    return connection;
}

}  // namespace

void GuestSocketDevice::connect(std::uint32_t toPort, Completion<VirtioSocketConnection> completion) {
    // Looked up once: the worker later connects to this same path, even if the guest has stopped
    // meanwhile, and then reports the failure of that connect.
    const auto socket = m_lookup(toPort);
    std::optional<VirtioSocketConnection> connected;
    // Only the attempt is inside the try. The success completion runs after it, so that an
    // exception from the completion itself is not taken for a failed connect and answered with a
    // second call.
    try {
        if (!socket)
            throw VirtError(VirtError::Code::connectionFailed,
                            "The connection to port " + std::to_string(toPort) +
                                " failed: the virtual machine is not running.");
        connected = connectAtOnce(*socket, toPort);
    } catch (...) {
        return completion(Result<VirtioSocketConnection>::failure(std::current_exception()));
    }
    if (connected)
        return completion(Result<VirtioSocketConnection>::success(std::move(*connected)));
    // Reached only when the backlog was full. The task holds copies of the path and port and the
    // completion, not the device, so it does not need the device to outlive it.
    DispatchQueue::global(QualityOfService::userInitiated)
        .async([socket = *socket, toPort, completion = std::move(completion)] {
            completion(captureResult([&] { return connectTo(socket, toPort); }));
        });
}

}  // namespace pelko::platform
