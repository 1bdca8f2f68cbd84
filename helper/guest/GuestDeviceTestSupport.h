#pragma once
// Socket devices for the client's tests: one whose guest is the test itself (each connect makes a
// socket pair and hands the guest's end to a handler), and one that relays to a real device while
// recording every request as the guest receives it and every reply as the guest sent it.

#include "helper/guest/SocketChannelTestSupport.h"
#include "platform/virt/VirtioSocketDevice.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::helper::testing {

class SocketPairDevice : public platform::VirtioSocketDevice {
public:
    // Runs on a thread of its own per connection, owning the guest's end.
    using Handler = std::function<void(std::uint32_t port, TestFd guestEnd)>;

    explicit SocketPairDevice(Handler handler) : m_handler(std::move(handler)) {}
    // Waits for every handler to end.
    ~SocketPairDevice() override;
    // Waits for the handlers started so far to end, for an owner whose state they use and that
    // goes before the device does.
    void waitForHandlers();

    void connect(std::uint32_t toPort,
                 platform::Completion<platform::VirtioSocketConnection> completion) override;

    // From now on connects fail as the framework's do when nothing listens.
    void refuseConnections(bool refuse) { m_refusing = refuse; }
    int connectCount() const { return m_connects; }
    std::vector<std::uint32_t> ports() const;

private:
    Handler m_handler;
    std::atomic<bool> m_refusing{false};
    std::atomic<int> m_connects{0};
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_ports;
    std::vector<std::thread> m_threads;
};

// What one HTTP exchange carried.
struct RecordedExchange {
    std::string request;
    std::string reply;
};

class ExchangeLog {
public:
    void add(RecordedExchange exchange);
    std::vector<RecordedExchange> all() const;
    // The newest exchange; throws when there is none.
    RecordedExchange last() const;
    std::size_t count() const;

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedExchange> m_exchanges;
};

// A scripted agent: reads the request until the client half-closes, records it, answers `reply`
// and closes.
SocketPairDevice::Handler answering(std::shared_ptr<ExchangeLog> log, std::string reply);

// Relays each connection to the real device, one request and one reply at a time.
class RecordingSocketDevice : public platform::VirtioSocketDevice {
public:
    explicit RecordingSocketDevice(std::shared_ptr<platform::VirtioSocketDevice> device)
        : m_device(std::move(device)), m_log(std::make_shared<ExchangeLog>()) {}
    ~RecordingSocketDevice() override;

    void connect(std::uint32_t toPort,
                 platform::Completion<platform::VirtioSocketConnection> completion) override;

    const std::shared_ptr<ExchangeLog>& log() const { return m_log; }

private:
    std::shared_ptr<platform::VirtioSocketDevice> m_device;
    std::shared_ptr<ExchangeLog> m_log;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

}  // namespace pelko::helper::testing
