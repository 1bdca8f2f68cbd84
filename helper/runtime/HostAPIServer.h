#pragma once
// The connections of the automation socket, carried by one event-loop thread for the whole process:
// accepting, reading each request within its bounds, handing it to the router and writing the
// reply. A connection costs a registration and its bytes, never a thread.

#include "helper/runtime/HostAPIRelay.h"
#include "helper/runtime/HostAPIRequest.h"
#include "helper/runtime/HostAPIResponse.h"
#include "platform/files/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace pelko::helper {

class HostAPIServer : public std::enable_shared_from_this<HostAPIServer> {
public:
    // Called on the loop's thread with each request, so it must not block; calls `respond` once, on
    // any thread.
    using Router = std::function<void(HostAPIRequest request, std::function<void(HostAPIResponse)> respond)>;

    // Called on the loop's thread once a request's header block is in, before its body is read:
    // the road that carries the request's bytes through as they come, or nothing to have the
    // request collected whole and handed to the router. Must not block.
    using Streamer =
        std::function<std::optional<HostAPIRelay::Road>(const HostAPIRequest& head, std::size_t bodyLength)>;

    // Serves the listening socket until stop(); nullptr, logged, when no event loop can be had.
    static std::shared_ptr<HostAPIServer> start(int listeningSocket, Router router, Streamer streamer = {});
    // After it returns nothing is accepted any more; connections already accepted finish.
    void stop();

private:
    struct Connection;
    struct Loop;

    HostAPIServer(int listeningSocket, Router router, Streamer streamer);
    bool watchListeningSocket();
    void acceptAll();
    static void readFrom(const std::shared_ptr<Connection>& connection);
    static void awaitInput(const std::shared_ptr<Connection>& connection);
    // Watches the descriptor for `events` (once), calling `next` when they come.
    static bool watchFor(const std::shared_ptr<Connection>& connection, std::uint32_t events,
                         void (*next)(const std::shared_ptr<Connection>&));
    // Hands the connection to a relay when the streamer gives its request a road.
    static bool startRelay(const std::shared_ptr<Connection>& connection);
    static void finishReading(const std::shared_ptr<Connection>& connection);
    static void reply(const std::shared_ptr<Connection>& connection, HostAPIResponse response);
    static void writeTo(const std::shared_ptr<Connection>& connection);
    static void awaitRoom(const std::shared_ptr<Connection>& connection);
    static void unwatch(const std::shared_ptr<Connection>& connection);
    static void close(const std::shared_ptr<Connection>& connection);
    static void sweep();

    const int m_listeningSocket;
    const Router m_router;
    const Streamer m_streamer;
    bool m_accepting = true;
};

}  // namespace pelko::helper
