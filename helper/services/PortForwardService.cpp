/*
 * Keeps one listener per host port in m_listeners and m_activeForwards in step with it. start and
 * updateForwards add through addForwardRecordingFailure, which turns a start failure into the last
 * runtime error, while a direct addForward lets the exception reach its caller. Failures of
 * running connections come in through a callback that first hops to the main thread, so the state
 * has no lock. Signals go out after the state has changed, so a slot reads the new values.
 */
#include "helper/services/PortForwardService.h"

#include "helper/services/PortForwardError.h"
#include "helper/services/PortForwardLog.h"
#include "platform/text/TerminalText.h"

#include <algorithm>
#include <set>

namespace pelko::helper {

using kit::PortForwardConfig;

// The factory keeps the guest source for later calls and passes it on without moving it, as it
// runs again for every added forward.
template <typename GuestSource>
PortForwardService::ListenerFactory PortForwardService::listenersThrough(GuestSource vm) {
    return [vm = std::move(vm)](std::uint16_t hostPort, std::uint16_t guestPort,
                                PortForwardListener::ErrorHandler onError) {
        return std::make_shared<PortForwardListener>(hostPort, guestPort, vm, std::move(onError));
    };
}

PortForwardService::PortForwardService(std::weak_ptr<platform::VirtualMachine> vm, QObject* parent)
    : PortForwardService(listenersThrough(std::move(vm)), parent) {}

PortForwardService::PortForwardService(PelkoClient::SocketDeviceSource vm, QObject* parent)
    : PortForwardService(listenersThrough(std::move(vm)), parent) {}

// m_self owns only a small cell holding the service's address, not the service. When the service
// dies the cell goes with it, and weak pointers to it stop locking.
PortForwardService::PortForwardService(ListenerFactory makeListener, QObject* parent)
    : QObject(parent),
      m_makeListener(std::move(makeListener)),
      m_self(std::make_shared<PortForwardService*>(this)) {}

PortForwardService::~PortForwardService() {
    // A listener that still carries a connection is kept alive by it: stop it here, or it would
    // go on accepting after its service is gone.
    for (const auto& [hostPort, listener] : m_listeners)
        listener->stop();
}

std::shared_ptr<PortForwardListener> PortForwardService::listener(std::uint16_t hostPort) const {
    const auto found = m_listeners.find(hostPort);
    return found == m_listeners.end() ? nullptr : found->second;
}

void PortForwardService::addForward(const PortForwardConfig& config) {
    if (!config.enabled)
        return;
    if (m_listeners.contains(config.hostPort)) {
        qCWarning(portForwardServiceLog, "Port already in use hostPort=%hu", config.hostPort);
        return;
    }
    // The callback captures this weak pointer and not `this`, because a listener can outlive the
    // service through a connection it still carries.
    std::weak_ptr<PortForwardService*> self = m_self;
    auto listener =
        m_makeListener(config.hostPort, config.guestPort, [self](const PortForwardRuntimeError& record) {
            // The lock is taken inside the queued block, since the service may be destroyed
            // between queuing and running.
            platform::DispatchQueue::main().async([self, record] {
                if (const auto service = self.lock())
                    (*service)->recordRuntimeError(record);
            });
        });
    // Starting may throw, so it comes before both containers change: a failed forward leaves no
    // entry and emits no signal.
    listener->start();
    m_listeners.emplace(config.hostPort, std::move(listener));
    m_activeForwards.push_back(config);
    qCInfo(portForwardServiceLog, "Added forward hostPort=%hu guestPort=%hu", config.hostPort,
           config.guestPort);
    emit activeForwardsChanged();
}

void PortForwardService::removeForward(std::uint16_t hostPort) {
    const auto found = m_listeners.find(hostPort);
    if (found == m_listeners.end())
        return;
    // Moved out of the map first, so the listener survives the erase and can still be stopped.
    const auto listener = std::move(found->second);
    m_listeners.erase(found);
    listener->stop();
    std::erase_if(m_activeForwards,
                  [hostPort](const PortForwardConfig& forward) { return forward.hostPort == hostPort; });
    qCInfo(portForwardServiceLog, "Removed forward hostPort=%hu", hostPort);
    emit activeForwardsChanged();
}

void PortForwardService::start(const std::vector<PortForwardConfig>& forwards) {
    qCInfo(portForwardServiceLog, "Starting %ld port forward(s)", long(forwards.size()));
    for (const auto& forward : forwards)
        if (forward.enabled)
            addForwardRecordingFailure(forward, "start");
}

void PortForwardService::stop() {
    qCInfo(portForwardServiceLog, "Stopping all port forwards");
    for (const auto& [hostPort, listener] : m_listeners)
        listener->stop();
    m_listeners.clear();
    // Noted before the clearing, so that each signal is emitted only if its value really changed,
    // and only once everything is empty.
    const bool hadForwards = !m_activeForwards.empty();
    const bool hadError = m_lastRuntimeError.has_value();
    m_activeForwards.clear();
    m_lastRuntimeError.reset();
    if (hadForwards)
        emit activeForwardsChanged();
    if (hadError)
        emit lastRuntimeErrorChanged();
}

void PortForwardService::updateForwards(const std::vector<PortForwardConfig>& forwards) {
    std::vector<PortForwardConfig> enabled;
    std::copy_if(forwards.begin(), forwards.end(), std::back_inserter(enabled),
                 [](const PortForwardConfig& forward) { return forward.enabled; });
    // A snapshot of the ports, because removeForward erases from m_listeners and would invalidate
    // a loop over the map itself.
    std::set<std::uint16_t> running;
    for (const auto& [hostPort, listener] : m_listeners)
        running.insert(hostPort);
    for (const std::uint16_t hostPort : running) {
        const bool named = std::any_of(
            enabled.begin(), enabled.end(),
            [hostPort](const PortForwardConfig& forward) { return forward.hostPort == hostPort; });
        if (!named)
            removeForward(hostPort);
    }
    // The snapshot predates the additions. If two enabled records name the new port 8080, both get
    // here; the first starts and addForward ignores the second with a warning.
    for (const auto& forward : enabled)
        if (!running.contains(forward.hostPort))
            addForwardRecordingFailure(forward, "add");
}

// Emits even when there was no error to clear, unlike stop.
void PortForwardService::clearRuntimeError() {
    m_lastRuntimeError.reset();
    emit lastRuntimeErrorChanged();
}

void PortForwardService::addForwardRecordingFailure(const PortForwardConfig& config,
                                                    const char* failureVerb) {
    try {
        addForward(config);
    } catch (const PortForwardError& failure) {
        qCWarning(portForwardServiceLog, "Failed to %s forward hostPort=%hu guestPort=%hu: %s", failureVerb,
                  config.hostPort, config.guestPort, platform::terminalSafeText(failure.what()).c_str());
        recordRuntimeError({config.hostPort, config.guestPort, PortForwardRuntimeError::Phase::connectToGuest,
                            failure.errorDescription(), std::chrono::system_clock::now()});
    }
}

void PortForwardService::recordRuntimeError(PortForwardRuntimeError record) {
    // Only the logged copy goes through terminalSafeText, as a message can quote the guest's
    // reply; the stored record keeps the raw text. Printing data() with %s relies on the phase
    // names being null-terminated literals.
    qCWarning(portForwardServiceLog, "Runtime forwarding error hostPort=%hu guestPort=%hu phase=%s: %s",
              record.hostPort, record.guestPort, PortForwardRuntimeError::rawText(record.phase).data(),
              platform::terminalSafeText(record.message).c_str());
    // Only the latest failure is kept; an earlier one is overwritten.
    m_lastRuntimeError = std::move(record);
    emit lastRuntimeErrorChanged();
}

}  // namespace pelko::helper
