#pragma once
// The port forwarding of one running VM: one listener per forwarded host port, started and stopped
// here, with the forwards that run (activeForwards) and the latest failure (lastRuntimeError)
// published on the main thread. Every operation is called on the main thread; nothing is saved.

#include "helper/guest/PelkoClient.h"
#include "helper/services/PortForwardListener.h"
#include "helper/services/PortForwardRuntimeError.h"
#include "kit/bundle/PortForwardConfig.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pelko::platform {
class VirtualMachine;
}

namespace pelko::helper {

class PortForwardService : public QObject {
    Q_OBJECT

public:
    // The machine is held weakly: its forwards connect while it lives.
    explicit PortForwardService(std::weak_ptr<platform::VirtualMachine> vm, QObject* parent = nullptr);
    // A guest reached through its socket devices alone (tests, benchmarks).
    explicit PortForwardService(PelkoClient::SocketDeviceSource vm, QObject* parent = nullptr);
    // Drops the listeners, which stop accepting; their running connections go on to their end.
    ~PortForwardService() override;

    // The forwards whose listener runs, in the order they were added; no two share a host port.
    const std::vector<kit::PortForwardConfig>& activeForwards() const { return m_activeForwards; }
    const std::optional<PortForwardRuntimeError>& lastRuntimeError() const { return m_lastRuntimeError; }
    // The running listener of a host port, or none.
    std::shared_ptr<PortForwardListener> listener(std::uint16_t hostPort) const;

    // Starts the enabled forwards; one that cannot start is logged and becomes lastRuntimeError.
    void start(const std::vector<kit::PortForwardConfig>& forwards);
    // Stops every listener and empties activeForwards and lastRuntimeError; may start again.
    void stop();
    // Starts one enabled forward. A disabled one, or a host port already forwarded here, changes
    // nothing and is not an error. Throws PortForwardError when the listener cannot start.
    void addForward(const kit::PortForwardConfig& config);
    // Stops the forward of the host port, if any; its running connections go on.
    void removeForward(std::uint16_t hostPort);
    // Brings the running forwards in line with the enabled records; a running host port keeps its
    // listener (and guest port). Never throws.
    void updateForwards(const std::vector<kit::PortForwardConfig>& forwards);
    void clearRuntimeError();

signals:
    void activeForwardsChanged();
    void lastRuntimeErrorChanged();

private:
    using ListenerFactory = std::function<std::shared_ptr<PortForwardListener>(
        std::uint16_t hostPort, std::uint16_t guestPort, PortForwardListener::ErrorHandler)>;

    explicit PortForwardService(ListenerFactory makeListener, QObject* parent);
    // Listeners that reach the guest through `vm`: a machine, or any source of its socket device.
    template <typename GuestSource>
    static ListenerFactory listenersThrough(GuestSource vm);
    void recordRuntimeError(PortForwardRuntimeError record);
    // Adds, or logs under `failureVerb` and records a start failure as phase "connectToGuest".
    void addForwardRecordingFailure(const kit::PortForwardConfig& config, const char* failureVerb);

    const ListenerFactory m_makeListener;
    // Held weakly by the listeners' callbacks; checked on the main thread, where this service dies.
    const std::shared_ptr<PortForwardService*> m_self;
    std::map<std::uint16_t, std::shared_ptr<PortForwardListener>> m_listeners;
    std::vector<kit::PortForwardConfig> m_activeForwards;
    std::optional<PortForwardRuntimeError> m_lastRuntimeError;
};

}  // namespace pelko::helper
