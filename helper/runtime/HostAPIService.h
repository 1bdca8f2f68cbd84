#pragma once
// The VM's automation socket: a local HTTP/1.1 server on "<VM name>.PelkoVM.sock" in the user's
// "PelkoVM/api" folder, one request per connection, "/health" answered here and everything else
// handed to the guest proxy. Only the socket's own user may connect.

#include "helper/runtime/HostAPIRelay.h"
#include "helper/runtime/HostAPIRequest.h"
#include "helper/runtime/HostAPIResponse.h"
#include "platform/files/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QWidget;

namespace pelko::helper {

class HostAPIServer;
class PelkoClient;

class HostAPIService {
public:
    using Response = HostAPIResponse;

    // A connection that sends or takes no byte for this long while its request is read or its
    // reply written is closed (with 408 while reading).
    static constexpr auto idleTimeout = std::chrono::seconds(30);
    // Connections served at once; beyond them a client gets 503 at once. Fewer when the process
    // may open fewer descriptors.
    static constexpr std::size_t maxConnections = 16384;
    // Requests with a body larger than this, like those that fetch the clipboard or the screen, are
    // handed to the guest from a worker thread.
    static constexpr std::size_t largeBodyBytes = 256 * 1024;

    // Fixes the socket path and creates its folder (mode 0700); opens nothing.
    explicit HostAPIService(std::string vmName);
    // Stops the server when it still runs.
    ~HostAPIService();
    HostAPIService(const HostAPIService&) = delete;
    HostAPIService& operator=(const HostAPIService&) = delete;

    // The folder of every VM's socket: "PelkoVM/api" in the user's data folder.
    static std::string socketFolder();

    // Keeps the client weakly, binds, listens and starts accepting; failures are logged. A socket
    // file that a live server answers (a running VM of the same name) is left to it and this
    // service does not listen; one that nobody answers is replaced. The window is not used. Call
    // on the main thread.
    void start(const std::shared_ptr<PelkoClient>& client, QWidget* vmWindow);
    // Stops accepting, closes the socket and removes its file while it is still this server's own.
    // Connections already accepted finish on their own.
    void stop();

    const std::string& vmName() const { return m_vmName; }
    const std::string& socketPath() const { return m_socketPath; }
    bool isListening() const { return bool(m_server); }

    // The reply to one request, on the main thread: "/health" here, the rest from the guest proxy.
    static void route(const std::weak_ptr<PelkoClient>& client, HostAPIRequest request,
                      std::function<void(Response)> respond);

private:
    // The client as the server's thread reads it.
    struct Clients {
        std::mutex lock;
        std::weak_ptr<PelkoClient> client;
    };

    bool bindAndListen();
    // Removes the socket file while it is still this service's own, then closes the socket.
    void closeSocket();
    // On the server's thread: "/health" at once, guest requests through a client that completes on
    // arrival where the client has one, the rest through route() on the main thread.
    static void serve(const std::shared_ptr<Clients>& clients, HostAPIRequest request,
                      std::function<void(Response)> respond);

    // On the server's thread: the road of a request whose bytes go through as they come.
    static std::optional<HostAPIRelay::Road> streamedRoad(const std::shared_ptr<Clients>& clients,
                                                          const HostAPIRequest& head, std::size_t bodyLength);

    std::string m_vmName;
    std::string m_socketPath;
    platform::UniqueFd m_server;
    // The socket file as bound, so that stop leaves alone a file another server put there since.
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
    bool m_ownsSocketFile = false;
    // Written on the main thread, read on the server's.
    std::shared_ptr<Clients> m_clients = std::make_shared<Clients>();
    std::shared_ptr<HostAPIServer> m_running;
};

}  // namespace pelko::helper
