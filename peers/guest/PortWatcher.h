#pragma once
// Watches which TCP ports listen on the guest's own address, by asking the kernel for its
// listening sockets, and reports every change at once; the listening programs' names follow in a
// second report once found, so a slow walk of the processes never holds up the ports.

#include "peers/guest/Guest.h"
#include "peers/guest/ListenerQuery.h"
#include "peers/guest/TCPSocketCount.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelko::guest {

class PortWatcher {
public:
    // A new listener is reported within 5 ms on average. Each turn reads the kernel's count of
    // TCP sockets and walks the listening table only when the count moved: the walk visits every
    // listener of the host, and at this pace with 1,000 of them it alone took 1 % of a core.
    static constexpr int intervalMs = 10;
    // The walk also runs this often whatever the count says: a listener that opens while another
    // TCP socket closes leaves the count as it was.
    static constexpr int fullScanIntervalMs = 100;

    using Listener = ListeningSocket;

    PortWatcher(const std::string& address, std::function<void(std::vector<GuestPort>)> onChange);
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // The listening sockets bound exactly to the address in the text of /proc/net/tcp, by port:
    // what is left when the kernel has no socket diagnostics for TCP.
    static std::vector<Listener> parse(std::string_view table, std::uint32_t networkOrderAddress);
    // What to report after a scan: the scan, plus the listeners reported before that this scan
    // alone misses. The kernel answers in pieces while other sockets come and go, and a
    // listener can slip between two pieces; one that is really gone is missed by the next scan
    // too. `missedOnce` carries the listeners kept that way from one call to the next.
    static std::vector<Listener> settle(const std::vector<Listener>& scan,
                                        const std::vector<Listener>& reported,
                                        std::vector<Listener>& missedOnce);

private:
    void watch();
    // Reports a changed list of listeners and queues the new ones for naming; under m_mutex.
    void take(std::vector<Listener> current);
    // Looks up the owners of the listeners queued in m_unnamed, apart from the watching.
    void name();
    // Hands on m_reported with the names known so far; under m_mutex.
    void report();

    std::uint32_t m_address = 0;
    ListenerQuery m_query;
    TCPSocketCount m_count;
    std::function<void(std::vector<GuestPort>)> m_onChange;
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    std::condition_variable m_namesWanted;
    bool m_stopping = false;
    std::vector<Listener> m_reported;
    // The owner of each listener reported, by socket inode: empty until found (or never found).
    std::map<unsigned long, std::string> m_names;
    std::set<unsigned long> m_unnamed;
    std::thread m_watcher;
    std::thread m_namer;
};

}  // namespace pelko::guest
