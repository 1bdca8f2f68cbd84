#pragma once
// Follows the link state of one named host interface through rtnetlink: a first update with the
// state at start, then one update for every link message (RTM_NEWLINK, RTM_DELLINK) the kernel
// sends about that interface, repeats included. Updates run on the queue given to start().

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NetworkPath.h"

#include <functional>
#include <memory>
#include <string>

namespace pelko::platform {

class NetworkPathMonitor {
public:
    using UpdateHandler = std::function<void(NetworkPath)>;

    // Opens nothing until start().
    explicit NetworkPathMonitor(std::string interfaceName);
    // Reads link messages from this descriptor (taken over) instead of a kernel socket, and asks
    // nothing at start: whoever writes the other end decides every update. For tests, which
    // write rtnetlink messages into a datagram socket pair.
    NetworkPathMonitor(std::string interfaceName, int linkMessageSource);
    // Cancels.
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    const std::string& interfaceName() const { return m_interfaceName; }

    // Set before start().
    void setUpdateHandler(UpdateHandler handler);
    // Starts following the link; once only. A kernel socket that cannot be opened is logged and
    // gives no updates: a monitor never reports a link as down that it could not see.
    void start(std::shared_ptr<DispatchQueue> queue);
    // No update starts after this returns; the descriptor is closed. Safe to call again.
    void cancel();

    struct Shared;

private:
    std::string m_interfaceName;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace pelko::platform
