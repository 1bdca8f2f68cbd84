#pragma once
// Programs "in the guest" that the control interface starts: TCP listeners on the guest's own
// address that echo what they receive, honouring half-closes, so a tunnel can be tested end to end.

#include "platform/files/UniqueFd.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::guest {

class GuestListeners {
public:
    explicit GuestListeners(std::string address) : m_address(std::move(address)) {}
    ~GuestListeners();
    GuestListeners(const GuestListeners&) = delete;
    GuestListeners& operator=(const GuestListeners&) = delete;

    // Listens on the port (0 picks a free one) and returns the port; throws GuestError when taken.
    int listen(int port);
    // Throws GuestError (404) when the guest does not listen there.
    void close(int port);
    std::vector<int> ports() const;

    // Echoes one connection until both directions have ended.
    static void echo(platform::UniqueFd connection);

private:
    struct Entry {
        platform::UniqueFd fd;
        std::atomic<bool> stopping{false};
        std::thread thread;
    };
    static void acceptLoop(Entry& entry);

    std::string m_address;
    mutable std::mutex m_mutex;
    std::map<int, std::unique_ptr<Entry>> m_entries;
};

}  // namespace pelko::guest
