// The automation socket's life: its path and folder, binding, the accept loop on a thread of its
// own, and one read–route–write–close per connection.
#include "helper/runtime/HostAPIService.h"

#include "helper/runtime/HelperLog.h"
#include "helper/runtime/HostAPIGuestProxy.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/DescriptorIO.h"

#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelko::helper {
namespace {

using platform::DispatchQueue;
using platform::QualityOfService;

// How long the accept loop rests after running out of descriptors or memory, rather than spinning.
constexpr auto acceptBackoff = std::chrono::milliseconds(100);

DispatchQueue& ioQueue() {
    return DispatchQueue::global(QualityOfService::userInitiated);
}

// The socket lets its user run commands in the guest, so nobody else may use it.
bool peerIsOwnUser(int fileDescriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fileDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

QString errnoText(const char* what, int error) {
    return QStringLiteral("HostAPIService: %1: errno %2").arg(QString::fromLatin1(what)).arg(error);
}

}  // namespace

std::string HostAPIService::socketFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("PelkoVM/api"))
        .toStdString();
}

HostAPIService::HostAPIService(std::string vmName) : m_vmName(std::move(vmName)) {
    const std::string folder = socketFolder();
    // A failure here shows later as a failure to bind.
    if (QDir().mkpath(QString::fromStdString(folder)))
        ::chmod(folder.c_str(), 0700);
    m_socketPath = folder + "/" + m_vmName + ".PelkoVM.sock";
}

HostAPIService::~HostAPIService() {
    if (m_acceptThread.joinable() || m_server)
        stop();
}

void HostAPIService::start(const std::shared_ptr<PelkoClient>& client, QWidget* /*vmWindow*/) {
    m_shared->client = client;
    if (m_server)
        return;
    if (!bindAndListen())
        return;
    helperLog(QStringLiteral("HostAPIService: Listening on %1").arg(QString::fromStdString(m_socketPath)));
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = false;
    }
    m_acceptThread = std::thread(&HostAPIService::acceptLoop, m_server.get(), m_shared);
}

bool HostAPIService::bindAndListen() {
    // A file left by an earlier run, or by another helper whose VM has the same name, is replaced.
    ::unlink(m_socketPath.c_str());
    platform::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server) {
        helperLog(errnoText("Failed to create socket", errno));
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socketPath.size() + 1 > sizeof address.sun_path) {
        helperLog(QStringLiteral("HostAPIService: Socket path too long"));
        return false;
    }
    std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        helperLog(errnoText("Failed to bind", errno));
        return false;
    }
    struct stat bound {};
    ::chmod(m_socketPath.c_str(), 0600);
    if (::stat(m_socketPath.c_str(), &bound) == 0) {
        m_socketDevice = bound.st_dev;
        m_socketInode = bound.st_ino;
        m_ownsSocketFile = true;
    }
    if (::listen(server.get(), 5) != 0) {
        helperLog(errnoText("Failed to listen", errno));
        return false;
    }
    m_server = std::move(server);
    return true;
}

void HostAPIService::stop() {
    if (m_server) {
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->stopping = true;
        }
        m_shared->wake.notify_all();
        // Wakes the thread blocked in accept; the descriptor is closed only once the loop has
        // ended, so a later socket given the same number never loses connections to it.
        ::shutdown(m_server.get(), SHUT_RDWR);
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    m_server.reset();
    struct stat current {};
    if (m_ownsSocketFile && ::stat(m_socketPath.c_str(), &current) == 0 && current.st_dev == m_socketDevice &&
        current.st_ino == m_socketInode)
        ::unlink(m_socketPath.c_str());
    m_ownsSocketFile = false;
    helperLog(QStringLiteral("HostAPIService: Stopped"));
}

void HostAPIService::acceptLoop(int serverFD, std::shared_ptr<Shared> shared) {
    while (true) {
        auto connection =
            std::make_shared<const platform::UniqueFd>(::accept4(serverFD, nullptr, nullptr, SOCK_CLOEXEC));
        if (!*connection) {
            const int error = errno;
            std::unique_lock lock(shared->mutex);
            if (shared->stopping || error == EBADF || error == EINVAL)
                return;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                shared->wake.wait_for(lock, acceptBackoff, [&] { return shared->stopping; });
            continue;
        }
        if (!peerIsOwnUser(connection->get()))
            continue;
        handleConnection(std::move(connection), shared);
    }
}

void HostAPIService::handleConnection(std::shared_ptr<const platform::UniqueFd> connection,
                                      std::weak_ptr<Shared> shared) {
    ioQueue().async([connection = std::move(connection), shared = std::move(shared)] {
        std::string received = HostAPIRequest::readFrom(connection->get());
        DispatchQueue::main().async([connection, shared, received = std::move(received)] {
            const auto header = HostAPIRequest::headerText(received);
            const auto service = shared.lock();
            if (!header || !service)
                return;
            route(service->client, HostAPIRequest::parse(*header, received), [connection](Response response) {
                ioQueue().async([connection, response = std::move(response)] {
                    platform::DescriptorIO::writeAll(connection->get(), response.headerBlock());
                    platform::DescriptorIO::writeAll(connection->get(), response.body);
                    // The client reads to the end: it sees the end now, even while a copy of the
                    // connection still waits to be let go.
                    ::shutdown(connection->get(), SHUT_WR);
                });
            });
        });
    });
}

void HostAPIService::route(const std::weak_ptr<PelkoClient>& client, HostAPIRequest request,
                           std::function<void(Response)> respond) {
    if (request.endpointPath() == "/health") {
        respond(Response::json(R"({"status":"ok"})", 200));
        return;
    }
    HostAPIGuestProxy::proxyToGuest(client.lock(), std::move(request), std::move(respond));
}

}  // namespace pelko::helper
