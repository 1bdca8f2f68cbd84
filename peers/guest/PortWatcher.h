#pragma once
// Watches which TCP ports listen on the guest's own address, by reading the kernel's socket table,
// and reports every change with the listening program's name.

#include "peers/guest/Guest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelko::guest {

class PortWatcher {
public:
    // Often enough that a new listener is reported well within 100 ms.
    static constexpr int intervalMs = 20;

    struct Listener {
        int port = 0;
        unsigned long inode = 0;
        bool operator==(const Listener&) const = default;
        auto operator<=>(const Listener&) const = default;
    };

    PortWatcher(const std::string& address, std::function<void(std::vector<GuestPort>)> onChange);
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // The listening sockets bound exactly to the address in the text of /proc/net/tcp, by port.
    static std::vector<Listener> parse(std::string_view table, std::uint32_t networkOrderAddress);
    // What to report after a scan: the scan, plus the listeners reported before that this scan
    // alone misses. The kernel's table is read in pieces while other sockets come and go, and a
    // listener can slip between two pieces; one that is really gone is missed by the next scan
    // too. `missedOnce` carries the listeners kept that way from one call to the next.
    static std::vector<Listener> settle(const std::vector<Listener>& scan,
                                        const std::vector<Listener>& reported,
                                        std::vector<Listener>& missedOnce);

private:
    void loop();

    std::uint32_t m_address = 0;
    std::function<void(std::vector<GuestPort>)> m_onChange;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace pelko::guest
