#pragma once
// A session bus that answers late, or answers the greeting and then nothing: a socket of a test's
// own in front of a real bus, which passes the client's greeting through and then holds what the
// client sends, as an overloaded or hung desktop bus does, while it stays connected.

#include "platform/files/UniqueFd.h"

#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace pelko::testing {

class LateSessionBus {
public:
    enum class Answers {
        // Each message the client sends, its Hello included, reaches the bus `delay` after it was sent.
        late,
        // The client's Hello reaches the bus; nothing it sends after that ever does.
        helloOnly,
    };

    // In front of the bus at `busAddress` ("unix:path=…" or "unix:abstract=…", as a dbus-daemon
    // prints it). Throws when it cannot listen.
    LateSessionBus(const QString& busAddress, Answers answers,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Closes every connection; what it still held is never delivered.
    ~LateSessionBus();
    LateSessionBus(const LateSessionBus&) = delete;
    LateSessionBus& operator=(const LateSessionBus&) = delete;

    // What DBUS_SESSION_BUS_ADDRESS says for it.
    const QString& address() const { return m_address; }

private:
    void accept();
    void relay(platform::UniqueFd client);

    const std::string m_busAddress;
    const Answers m_answers;
    const std::chrono::milliseconds m_delay;
    QTemporaryDir m_folder;
    QString m_address;
    platform::UniqueFd m_listening;
    // Readable once the bus is going away; never read, so every thread sees it.
    platform::UniqueFd m_stopRead;
    platform::UniqueFd m_stopWrite;
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
    std::thread m_acceptor;
};

}  // namespace pelko::testing
