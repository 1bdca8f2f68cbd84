// Helpers for the tests of machines that run their guest.
#include "platform/virt/RunningMachineTestSupport.h"

#include "platform/files/UniqueFd.h"
#include "platform/net/UnixSocketAddress.h"
#include "platform/virt/MacOSInstaller.h"
#include "platform/virt/RestoreImageFile.h"
#include "platform/virt/VirtError.h"
#include "platform/virt/VirtTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace pelko::platform::testing {

// Lets a test thread build, drive and question a machine whose operations run on a queue and
// finish through completions. The helpers wait for those completions and hand back a plain value,
// a Result or an exception. Delegate calls are gathered in RecordingDelegate under one mutex, so a
// test can wait for them and read them from its own thread. Requests reach the guest by two
// routes: guestControl uses the control socket in the runtime folder, while agentRequest and
// agentRequestAt each obtain a connected stream and share exchangeOnce and readToEnd.
std::shared_ptr<VirtualMachineConfiguration> makeInstalledConfiguration(const std::filesystem::path& folder) {
    auto configuration = makeValidConfiguration(folder);
    RestoreImageSpec spec;
    spec.payloadSize = 64 << 10;
    const auto image = folder / "image.ipsw";
    RestoreImageFile::write(image, spec);
    auto installer = std::make_shared<MacOSInstaller>(
        std::make_shared<VirtualMachine>(configuration, DispatchQueue::makeSerial("test.install")), image);
    waitForCompletion<void>([&](auto completion) { installer->install(std::move(completion)); }).value();

    // Set only once the install has completed, so the installation itself runs with the devices
    // that makeValidConfiguration chose.
    auto graphics = std::make_shared<MacGraphicsDeviceConfiguration>();
    graphics->setDisplays({MacGraphicsDisplayConfiguration(640, 480, 80)});
    configuration->setGraphicsDevices({graphics});
    configuration->setDirectorySharingDevices({std::make_shared<VirtioFileSystemDeviceConfiguration>(
        VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag)});
    auto network = std::make_shared<VirtioNetworkDeviceConfiguration>();
    network->setAttachment(std::make_shared<NATNetworkDeviceAttachment>());
    configuration->setNetworkDevices({network});
    return configuration;
}

Result<void> onQueue(VirtualMachine& machine,
                     const std::function<void(VirtualMachine&, Completion<void>)>& operation) {
    return waitForCompletion<void>([&](Completion<void> completion) {
        // The operation and the completion are captured by value because async returns before the
        // block runs; the machine is captured by reference and must outlive the operation.
        machine.queue().async([&machine, operation, completion] { operation(machine, completion); });
    });
}

void onQueue(VirtualMachine& machine, const std::function<void(VirtualMachine&)>& block) {
    machine.queue().sync([&] { block(machine); });
}

// A failure with an empty message reads the same as a success here.
std::string failureOf(const Result<void>& result) {
    return result.ok() ? "" : result.errorMessage();
}

// A success throws nothing in the try block and so reaches the final throw; an exception of
// another type is not caught and reaches the caller unchanged.
VirtError::Code codeOf(const Result<void>& result) {
    try {
        result.rethrowIfFailure();
    } catch (const VirtError& error) {
        return error.code();
    }
    throw std::runtime_error("The result is no VirtError: " + failureOf(result));
}

void RecordingDelegate::guestDidStop(VirtualMachine&) {
    std::lock_guard lock(m_mutex);
    ++m_stops;
    m_called.notify_all();
}

void RecordingDelegate::didStopWithError(VirtualMachine&, std::exception_ptr error) {
    std::lock_guard lock(m_mutex);
    m_errors.push_back(describeError(error));
    m_called.notify_all();
}

bool RecordingDelegate::waitForCall() {
    std::unique_lock lock(m_mutex);
    // The condition is checked before waiting, so a call that came earlier still counts. Nothing
    // resets the counts, so after the first call this returns true at once; false means that 30
    // seconds passed without one.
    return m_called.wait_for(lock, std::chrono::seconds(30), [&] { return m_stops + m_errors.size() > 0; });
}

int RecordingDelegate::stops() const {
    std::lock_guard lock(m_mutex);
    return m_stops;
}

std::vector<std::string> RecordingDelegate::errors() const {
    // The lock covers the copying, so the caller's list stays unchanged while further errors are
    // recorded.
    std::lock_guard lock(m_mutex);
    return m_errors;
}

GuestControlReply guestControl(const VirtualMachine& machine, const nlohmann::json& request) {
    const auto folder = machine.runtimeFolder();
    if (!folder)
        throw std::runtime_error("The machine runs no guest.");
    return sendGuestControlRequest(*folder / "control.sock", request, std::chrono::seconds(30));
}

VirtioSocketConnection connectToPort(VirtualMachine& machine, std::uint32_t port) {
    auto device = machine.socketDevices().at(0);
    auto result = waitForCompletion<VirtioSocketConnection>(
        [&](auto completion) { device->connect(port, std::move(completion)); });
    // A failed connect throws here; otherwise the connection is moved out to the caller, who then
    // owns it.
    return std::move(result).value();
}

std::string readToEnd(int fd) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // The limit of 30000 ms holds for each wait, not for the whole reply: every chunk that
        // arrives starts it anew.
        if (::poll(&entry, 1, 30000) <= 0)
            throw std::runtime_error("The peer did not finish within 30 seconds.");
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // End of stream (0) and a read error (-1) both finish the loop with the bytes gathered so
        // far.
        if (n <= 0)
            return bytes;
        bytes.append(chunk, std::size_t(n));
    }
}

namespace {

std::string exchangeOnce(int fd, const std::string& method, const std::string& path,
                         const std::string& jsonBody) {
    // "Connection: close" matters because readToEnd does not parse the reply: it knows the end
    // only by the peer closing.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!jsonBody.empty())
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody.size()) + "\r\n";
    request += "\r\n" + jsonBody;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. A partial send counts as a failure too, as nothing sends the rest.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        throw std::runtime_error("The request could not be sent.");
    ::shutdown(fd, SHUT_WR);
    return readToEnd(fd);
}

}  // namespace

std::string agentRequest(VirtualMachine& machine, const std::string& method, const std::string& path,
                         const std::string& jsonBody) {
    // Kept in a local so that the connection lives until the whole reply has been read.
    const auto connection = connectToPort(machine, 5000);
    return exchangeOnce(connection.fileDescriptor(), method, path, jsonBody);
}

std::string agentRequestAt(const std::filesystem::path& socket, const std::string& method,
                           const std::string& path, const std::string& jsonBody) {
    const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = unixSocketAddress(socket);
    // The order matters: the address is dereferenced only after it is known to exist.
    if (!connection || !address || connectUnixSocket(connection.get(), *address) != 0)
        throw std::runtime_error("The socket '" + socket.string() + "' cannot be reached.");
    return exchangeOnce(connection.get(), method, path, jsonBody);
}

}  // namespace pelko::platform::testing
