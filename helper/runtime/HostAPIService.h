#pragma once
// The VM's automation socket: a local HTTP/1.1 server on "<VM name>.PelkoVM.sock" in the user's
// "PelkoVM/api" folder, one request per connection, "/health" answered here and everything else
// handed to the guest proxy. Only the socket's own user may connect.

#include "helper/runtime/HostAPIRequest.h"
#include "helper/runtime/HostAPIResponse.h"
#include "platform/files/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QWidget;

namespace pelko::helper {

class PelkoClient;

class HostAPIService {
public:
    using Response = HostAPIResponse;

    // Fixes the socket path and creates its folder (mode 0700); opens nothing.
    explicit HostAPIService(std::string vmName);
    // Stops the server when it still runs.
    ~HostAPIService();
    HostAPIService(const HostAPIService&) = delete;
    HostAPIService& operator=(const HostAPIService&) = delete;

    // The folder of every VM's socket: "PelkoVM/api" in the user's data folder.
    static std::string socketFolder();

    // Keeps the client weakly, binds, listens and starts accepting; failures are logged. The
    // window is not used. Call on the main thread.
    void start(const std::shared_ptr<PelkoClient>& client, QWidget* vmWindow);
    // Ends the accept loop, closes the socket and removes its file while it is still this
    // server's own. Connections already accepted finish on their own.
    void stop();

    const std::string& vmName() const { return m_vmName; }
    const std::string& socketPath() const { return m_socketPath; }
    bool isListening() const { return bool(m_server); }

    // The reply to one request, on the main thread: "/health" here, the rest from the guest proxy.
    static void route(const std::weak_ptr<PelkoClient>& client, HostAPIRequest request,
                      std::function<void(Response)> respond);

private:
    // What the accept loop and the connections share with the service.
    struct Shared {
        std::weak_ptr<PelkoClient> client;
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
    };

    static void acceptLoop(int serverFD, std::shared_ptr<Shared> shared);
    // The connection is shared by the steps that read, route and answer it; whichever holds it
    // last closes it, so a request that never gets a reply cannot leak its descriptor.
    static void handleConnection(std::shared_ptr<const platform::UniqueFd> connection,
                                 std::weak_ptr<Shared> shared);
    bool bindAndListen();

    std::string m_vmName;
    std::string m_socketPath;
    platform::UniqueFd m_server;
    // The socket file as bound, so that stop leaves alone a file another server put there since.
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
    bool m_ownsSocketFile = false;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::thread m_acceptThread;
};

}  // namespace pelko::helper
