// The automation socket's life: its path and folder, binding, and handing the listening socket to
// the event-loop server that carries its connections.
#include "helper/runtime/HostAPIService.h"

#include "helper/common/HelperLog.h"
#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HostAPIGuestProxy.h"
#include "helper/runtime/HostAPIServer.h"
#include "helper/runtime/HostAPIStreamedRoad.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/FolderLock.h"
#include "platform/text/ByteText.h"

#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelko::helper {
namespace {

QString errnoText(const char* what, int error) {
    return QStringLiteral("HostAPIService: %1: errno %2").arg(QString::fromLatin1(what)).arg(error);
}

std::filesystem::path socketFolderOf(const std::string& socketPath) {
    return std::filesystem::path(socketPath).parent_path();
}

// The caller has checked that the path and its NUL fit.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// 0 when a server answers at the path, or why connecting failed: ENOENT when there is nothing,
// ECONNREFUSED when nobody listens there. Connecting does not wait, so a server whose backlog is
// full counts as answering (EAGAIN); it sees a connection that sends nothing and closes it.
int holderOf(const std::string& socketPath) {
    const platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return errno;
    const sockaddr_un address = addressOf(socketPath);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    return errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
}

// A request with a large body, or one whose reply is content of the guest's of any size.
bool movesContent(const HostAPIRequest& request) {
    if (request.body && request.body->size() > HostAPIService::largeBodyBytes)
        return true;
    const std::string path = request.endpointPath();
    return (request.method == "GET" && path == "/api/v1/clipboard") || path.starts_with("/vm/screenshot");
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
    if (m_server)
        stop();
}

void HostAPIService::start(const std::shared_ptr<PelkoClient>& client, QWidget* /*vmWindow*/) {
    {
        std::lock_guard lock(m_clients->lock);
        m_clients->client = client;
    }
    if (m_server)
        return;
    if (!bindAndListen())
        return;
    m_running = HostAPIServer::start(
        m_server.get(),
        [clients = m_clients](HostAPIRequest request, auto respond) {
            serve(clients, std::move(request), std::move(respond));
        },
        [clients = m_clients](const HostAPIRequest& head, std::size_t bodyLength) {
            return streamedRoad(clients, head, bodyLength);
        });
    if (!m_running) {
        closeSocket();
        return;
    }
    helperLog(QStringLiteral("HostAPIService: Listening on %1").arg(platform::textOfBytes(m_socketPath)));
}

bool HostAPIService::bindAndListen() {
    platform::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server) {
        helperLog(errnoText("Failed to create socket", errno));
        return false;
    }
    if (m_socketPath.size() + 1 > sizeof(sockaddr_un::sun_path)) {
        helperLog(QStringLiteral("HostAPIService: Socket path too long"));
        return false;
    }
    // Helpers whose VMs have the same name look at the name and take it one at a time, and a stop
    // removes the file under the same lock: nobody's socket is moved in between another's look and
    // its rename, or between a stop's look and its removal.
    const platform::FolderLock claiming(socketFolderOf(m_socketPath));
    switch (const int holder = holderOf(m_socketPath)) {
        case ENOENT:
        case ECONNREFUSED:
            // Nothing there, or a file nobody listens on (left by a run that ended): taken over.
            break;
        case 0:
            helperLog(QStringLiteral("HostAPIService: Socket name in use by another server: %1")
                          .arg(platform::textOfBytes(m_socketPath)));
            return false;
        default:
            helperLog(errnoText("Failed to check the socket name", holder));
            return false;
    }
    // The socket is bound and listening under a name of its own first and then renamed into place,
    // so a client that sees the file can always connect. A name too long for that is bound as is.
    std::string staging = m_socketPath + "." + std::to_string(::getpid());
    if (staging.size() + 1 > sizeof(sockaddr_un::sun_path))
        staging = m_socketPath;
    // What an earlier run of this process left under the staging name, or the stale file itself.
    ::unlink(staging.c_str());
    const sockaddr_un address = addressOf(staging);
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        helperLog(errnoText("Failed to bind", errno));
        return false;
    }
    ::chmod(staging.c_str(), 0600);
    ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) | O_NONBLOCK);
    // Bursts of clients wait in the backlog rather than being refused by the kernel.
    if (::listen(server.get(), SOMAXCONN) != 0) {
        helperLog(errnoText("Failed to listen", errno));
        ::unlink(staging.c_str());
        return false;
    }
    if (staging != m_socketPath && ::rename(staging.c_str(), m_socketPath.c_str()) != 0) {
        helperLog(errnoText("Failed to move the socket into place", errno));
        ::unlink(staging.c_str());
        return false;
    }
    struct stat bound {};
    if (::stat(m_socketPath.c_str(), &bound) == 0) {
        m_socketDevice = bound.st_dev;
        m_socketInode = bound.st_ino;
        m_ownsSocketFile = true;
    }
    m_server = std::move(server);
    return true;
}

void HostAPIService::stop() {
    // The descriptor is closed only once the loop has let it go, so a later socket given the same
    // number never loses connections to it.
    if (m_running)
        m_running->stop();
    m_running.reset();
    closeSocket();
    helperLog(QStringLiteral("HostAPIService: Stopped"));
}

void HostAPIService::closeSocket() {
    if (m_ownsSocketFile) {
        // Removed while the socket still holds its file, so that no other file can have been given
        // the same inode number, and under the lock with which a namesake takes the name.
        const platform::FolderLock removing(socketFolderOf(m_socketPath));
        struct stat current {};
        if (::stat(m_socketPath.c_str(), &current) == 0 && current.st_dev == m_socketDevice &&
            current.st_ino == m_socketInode)
            ::unlink(m_socketPath.c_str());
        m_ownsSocketFile = false;
    }
    m_server.reset();
}

void HostAPIService::serve(const std::shared_ptr<Clients>& clients, HostAPIRequest request,
                           std::function<void(Response)> respond) {
    if (request.endpointPath() == "/health")
        return respond(Response::json(R"({"status":"ok"})", 200));
    std::weak_ptr<PelkoClient> client;
    {
        std::lock_guard lock(clients->lock);
        client = clients->client;
    }
    const auto running = client.lock();
    if (auto onArrival = running ? running->completingOnArrival() : nullptr) {
        // Decoding, framing and copying a large body, in or out, take long enough to hold up every
        // other connection of the loop: a worker starts such a request, and its exchange with the
        // guest goes on without the loop.
        if (movesContent(request))
            return platform::DispatchQueue::global().async([onArrival = std::move(onArrival),
                                                            request = std::move(request),
                                                            respond = std::move(respond)]() mutable {
                HostAPIGuestProxy::proxyToGuest(std::move(onArrival), std::move(request), std::move(respond));
            });
        return HostAPIGuestProxy::proxyToGuest(std::move(onArrival), std::move(request), std::move(respond));
    }
    platform::DispatchQueue::main().async(
        [client = std::move(client), request = std::move(request), respond = std::move(respond)]() mutable {
            route(client, std::move(request), std::move(respond));
        });
}

std::optional<HostAPIRelay::Road> HostAPIService::streamedRoad(const std::shared_ptr<Clients>& clients,
                                                               const HostAPIRequest& head,
                                                               std::size_t bodyLength) {
    std::shared_ptr<PelkoClient> running;
    {
        std::lock_guard lock(clients->lock);
        running = clients->client.lock();
    }
    // Only a client whose requests go on without the main thread can carry bytes as they come.
    const auto onArrival = running ? running->completingOnArrival() : nullptr;
    return onArrival ? HostAPIStreamedRoad::forRequest(onArrival, head, bodyLength) : std::nullopt;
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
