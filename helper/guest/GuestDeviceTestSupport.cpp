/*
 * Gives the client's tests a guest end that they can script or listen in on. A connect on the pair
 * device makes a Unix socket pair, runs the handler with one end on a new thread and completes
 * with the other end. The recording device first connects through the device it wraps, then puts a
 * relay thread between client and guest. Both collect their threads under a mutex and join them on
 * destruction, so a handler or relay that never ends blocks the destructor.
 */
#include "helper/guest/GuestDeviceTestSupport.h"

#include "platform/files/DescriptorIO.h"
#include "platform/virt/VirtError.h"

#include <sys/socket.h>

#include <stdexcept>

namespace pelko::helper::testing {

using platform::Result;
using platform::VirtioSocketConnection;

SocketPairDevice::~SocketPairDevice() {
    waitForHandlers();
}

void SocketPairDevice::waitForHandlers() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // The list is taken out under the lock and joined outside it, so a handler may still use
        // the device while it is waited for. Threads started after the swap are not covered by
        // this call.
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
}

void SocketPairDevice::connect(std::uint32_t toPort,
                               platform::Completion<VirtioSocketConnection> completion) {
    // Refused attempts count too, and their ports are recorded as well.
    ++m_connects;
    {
        std::lock_guard lock(m_mutex);
        m_ports.push_back(toPort);
    }
    // Both outcomes are reported on the caller's thread, before connect() returns.
    if (m_refusing) {
        completion(Result<VirtioSocketConnection>::failure(platform::VirtError(
            platform::VirtError::Code::connectionFailed,
            "The connection to port " + std::to_string(toPort) + " failed: nothing listens on the port.")));
        return;
    }
    auto pair = makeUnixPair();
    // Held through a shared pointer because the thread's lambda is not mutable: it can move the
    // descriptor out of the pointee, but not out of a captured member.
    auto guestEnd = std::make_shared<TestFd>(std::move(pair.far));
    {
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back(
            [handler = m_handler, toPort, guestEnd] { handler(toPort, std::move(*guestEnd)); });
    }
    completion(Result<VirtioSocketConnection>::success(VirtioSocketConnection(pair.near.release())));
}

std::vector<std::uint32_t> SocketPairDevice::ports() const {
    std::lock_guard lock(m_mutex);
    return m_ports;
}

void ExchangeLog::add(RecordedExchange exchange) {
    std::lock_guard lock(m_mutex);
    m_exchanges.push_back(std::move(exchange));
}

std::vector<RecordedExchange> ExchangeLog::all() const {
    std::lock_guard lock(m_mutex);
    return m_exchanges;
}

RecordedExchange ExchangeLog::last() const {
    std::lock_guard lock(m_mutex);
    // back() on an empty vector is undefined, so a missing exchange becomes a readable test
    // failure instead.
    if (m_exchanges.empty())
        throw std::runtime_error("No exchange was recorded.");
    return m_exchanges.back();
}

std::size_t ExchangeLog::count() const {
    std::lock_guard lock(m_mutex);
    return m_exchanges.size();
}

SocketPairDevice::Handler answering(std::shared_ptr<ExchangeLog> log, std::string reply) {
    return [log, reply](std::uint32_t, TestFd guestEnd) {
        std::string request;
        platform::DescriptorIO::readToEnd(guestEnd.get(), request);
        // Recorded before the answer is written, so a test that has received the reply finds the
        // exchange in the log.
        log->add({request, reply});
        platform::DescriptorIO::writeAll(guestEnd.get(), reply);
    };
}

RecordingSocketDevice::~RecordingSocketDevice() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
}

void RecordingSocketDevice::connect(std::uint32_t toPort,
                                    platform::Completion<VirtioSocketConnection> completion) {
    // The callback uses `this` to register its thread, so the device must still exist when the
    // wrapped connect completes.
    m_device->connect(toPort, [this, completion](Result<VirtioSocketConnection> connected) {
        if (!connected.ok()) {
            // A failed connect passes through unchanged and leaves no record.
            completion(std::move(connected));
            return;
        }
        auto guest = std::make_shared<VirtioSocketConnection>(std::move(connected).value());
        auto pair = makeUnixPair();
        auto clientEnd = std::make_shared<TestFd>(std::move(pair.far));
        {
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back([log = m_log, guest, clientEnd] {
                RecordedExchange exchange;
                // The request ends where the client half-closes. The relay then half-closes
                // towards the guest in turn, which tells it that the request is complete, and
                // reads the reply to its end.
                platform::DescriptorIO::readToEnd(clientEnd->get(), exchange.request);
                platform::DescriptorIO::writeAll(guest->fileDescriptor(), exchange.request);
                ::shutdown(guest->fileDescriptor(), SHUT_WR);
                platform::DescriptorIO::readToEnd(guest->fileDescriptor(), exchange.reply);
                log->add(exchange);
                platform::DescriptorIO::writeAll(clientEnd->get(), exchange.reply);
            });
        }
        completion(Result<VirtioSocketConnection>::success(VirtioSocketConnection(pair.near.release())));
    });
}

}  // namespace pelko::helper::testing
