#pragma once
// One vsock connect attempt with a time-out and prompt cancellation: the attempt ends exactly once,
// with the connection, the platform's error, a time-out or a cancellation, whichever comes first.
// A connection that arrives after that is closed, never handed to anyone.

#include "kit/protocol/AsyncVsockConnectorError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Result.h"
#include "platform/virt/VirtioSocketConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace pelko::platform {
class VirtualMachine;
}

namespace pelko::kit {

class AsyncVsockConnector {
public:
    using ConnectionCompletion = platform::Completion<platform::VirtioSocketConnection>;
    // Starts one connection attempt and calls its completion once, on any thread.
    using ConnectOperation = std::function<void(ConnectionCompletion)>;

    // The largest time-out whose nanoseconds fit in 64 bits; longer ones are clamped to it.
    static constexpr std::uint64_t maxTimeoutSeconds = 18'446'744'073;

    // One attempt in flight.
    class Attempt {
    public:
        // Ends the attempt with `cancelled` at once, unless it has already ended; a connection
        // that arrives later is closed. When it decides, the completion runs inside this call.
        void cancel();

    private:
        friend class AsyncVsockConnector;
        void resume(platform::Result<platform::VirtioSocketConnection> result);

        std::mutex m_lock;
        ConnectionCompletion m_completion;
        std::shared_ptr<platform::DispatchWorkItem> m_timeoutItem;
        bool m_isDone = false;
    };

    // Connects to the guest port through the VM's first socket device (later ones are never
    // considered), read on the VM queue, where the device's connect is called too. A VM without a
    // socket device, or one that is gone, gives noSocketDevice. The connector does not keep the VM.
    AsyncVsockConnector(std::weak_ptr<platform::VirtualMachine> vm,
                        std::shared_ptr<platform::DispatchQueue> vmQueue, std::uint32_t port,
                        std::uint64_t timeoutSeconds);
    // Any connect operation under the same time-out and cancellation rules.
    AsyncVsockConnector(std::uint64_t timeoutNanoseconds, ConnectOperation connectOperation);

    std::uint64_t timeoutNanoseconds() const { return m_timeoutNanoseconds; }

    // Starts an attempt, independent of any other. The completion runs exactly once, on the thread
    // of whichever source decided: the operation's completion, a global queue for the time-out
    // (AsyncVsockConnectorError::timeout with whole seconds, rounded down), or inside
    // Attempt::cancel(). A connection it receives belongs to the caller. The attempt goes on
    // without the returned handle.
    std::shared_ptr<Attempt> connect(ConnectionCompletion completion) const;

private:
    std::uint64_t m_timeoutNanoseconds;
    ConnectOperation m_connectOperation;
};

}  // namespace pelko::kit
