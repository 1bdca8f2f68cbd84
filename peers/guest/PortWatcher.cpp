// Listening sockets on the guest address, from the kernel's socket diagnostics (else
// /proc/net/tcp), named after their processes.
#include "peers/guest/PortWatcher.h"

#include "peers/guest/SocketOwners.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>

namespace pelko::guest {

namespace {

// Two threads keep one list of listeners up to date under m_mutex. The watcher scans the kernel's
// listeners when the socket count or the clock calls for it, smooths each scan through settle(),
// and hands a changed list to take(), which reports it at once and queues unknown inodes. The
// namer looks those inodes up with the mutex released, fills in m_names and reports again. Both
// threads call m_onChange with m_mutex held, so the callback holds up the other thread and must
// not destroy the watcher.
constexpr const char* listenState = "0A";

// In large reads: the kernel walks the table afresh for every read, and the fewer the reads, the
// fewer the places where a changing table can make it skip a line.
std::string readSocketTable(const char* path) {
    std::string text;
    const platform::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file)
        platform::DescriptorIO::readToEnd(file.get(), text, 1 << 20);
    return text;
}

}  // namespace

PortWatcher::PortWatcher(const std::string& address, std::function<void(std::vector<GuestPort>)> onChange)
    : m_onChange(std::move(onChange)) {
    in_addr parsed{};
    ::inet_pton(AF_INET, address.c_str(), &parsed);
    // Written before the first thread starts and never again, which is why watch() may read it
    // without the mutex.
    m_address = parsed.s_addr;
    m_watcher = std::thread([this] { watch(); });
    pthread_setname_np(m_watcher.native_handle(), "port-watcher");
    // A constructor that throws gets no destructor call, and destroying a std::thread that is
    // still joinable terminates the process, so a failure here has to end the first thread by
    // itself.
    try {
        m_namer = std::thread([this] { name(); });
    } catch (...) {
        // The watcher runs already: it is ended before the failed start leaves.
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_stopped.notify_all();
        m_watcher.join();
        throw;
    }
    pthread_setname_np(m_namer.native_handle(), "port-owners");
}

PortWatcher::~PortWatcher() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that neither thread can test its wait condition, miss the change
        // and then sleep through the notification. The joins below wait out a scan or an owner
        // lookup already under way.
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_namesWanted.notify_all();
    m_watcher.join();
    m_namer.join();
}

std::vector<PortWatcher::Listener> PortWatcher::parse(std::string_view table,
                                                      std::uint32_t networkOrderAddress) {
    char wanted[9];
    // The kernel prints the address as the host-order value of its network-order bytes.
    std::snprintf(wanted, sizeof(wanted), "%08X", networkOrderAddress);
    std::vector<Listener> listeners;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The row has ten fields split by blanks, fewer than the titles suggest, because both
        // queue sizes share one field and so do the timer and its expiry. A row that is too short
        // or has no numeric inode is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const auto colon = local.find(':');
        // An exact match of all eight digits leaves out sockets on the wildcard address, 00000000.
        if (state != listenState || colon != 8 || local.compare(0, 8, wanted) != 0)
            continue;
        unsigned port = 0;
        // The port is hexadecimal too: "1F90" gives 8080.
        if (std::sscanf(local.c_str() + colon + 1, "%X", &port) == 1 && port <= 65535)
            listeners.push_back({static_cast<int>(port), inode});
    }
    // settle() searches this list by bisection and report() expects equal ports side by side, so
    // both depend on the order.
    std::sort(listeners.begin(), listeners.end());
    return listeners;
}

std::vector<PortWatcher::Listener> PortWatcher::settle(const std::vector<Listener>& scan,
                                                       const std::vector<Listener>& reported,
                                                       std::vector<Listener>& missedOnce) {
    std::vector<Listener> settled = scan;
    std::vector<Listener> missedNow;
    for (const Listener& listener : reported) {
        // With {web, db} reported, a scan of {web} keeps db and notes it in missedOnce; a second
        // scan of {web} finds it noted there and drops it. Both searches need sorted input:
        // missedOnce is sorted because it is filled in the order of `reported`.
        if (std::ranges::binary_search(scan, listener) || std::ranges::binary_search(missedOnce, listener))
            continue;
        settled.push_back(listener);
        missedNow.push_back(listener);
    }
    // The kept listeners were appended at the end. The result becomes the next `reported` and is
    // compared with it element by element, so a different order would pass for a change.
    std::ranges::sort(settled);
    missedOnce = std::move(missedNow);
    return settled;
}

void PortWatcher::watch() {
    std::vector<Listener> missedOnce;
    // Forces one report after the first scan even if nothing listens; an empty list would
    // otherwise equal the empty m_reported and go unreported.
    bool first = true;
    std::optional<long> countAtScan;
    auto scannedAt = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        // Read before the scan, so that a listener opening during the scan moves the count the
        // next turn reads.
        const auto count = m_count.read();
        const auto now = std::chrono::steady_clock::now();
        // An unreadable count means a scan every turn. A listener missed once also forces a scan
        // on the next turn, so a real close is confirmed after about 10 ms rather than at the next
        // full scan.
        const bool scan = first || !count || count != countAtScan || !missedOnce.empty() ||
                          now - scannedAt >= std::chrono::milliseconds(fullScanIntervalMs);
        std::optional<std::vector<Listener>> found;
        if (scan) {
            found = m_query.listeners(m_address);
            if (!found)
                found = parse(readSocketTable("/proc/net/tcp"), m_address);
            countAtScan = count;
            scannedAt = now;
        }
        lock.lock();
        if (found) {
            auto current = settle(*found, m_reported, missedOnce);
            // The exchange stands first so that it runs, and clears the flag, whichever way the
            // comparison goes.
            if (std::exchange(first, false) || current != m_reported)
                take(std::move(current));
        }
        m_stopped.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return m_stopping; });
    }
}

void PortWatcher::take(std::vector<Listener> current) {
    m_reported = std::move(current);
    std::erase_if(m_names, [this](const auto& entry) {
        return std::ranges::none_of(m_reported,
                                    [&](const Listener& listener) { return listener.inode == entry.first; });
    });
    for (const Listener& listener : m_reported)
        if (m_names.try_emplace(listener.inode).second)
            m_unnamed.insert(listener.inode);
    report();
    if (!m_unnamed.empty())
        m_namesWanted.notify_one();
}

void PortWatcher::name() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_namesWanted.wait(lock, [this] { return m_stopping || !m_unnamed.empty(); });
        if (m_stopping)
            return;
        // Takes the whole queue, so listeners that arrive during the unlocked lookup form the next
        // batch.
        const auto wanted = std::exchange(m_unnamed, {});
        lock.unlock();
        const auto owners = SocketOwners::find(wanted);
        lock.lock();
        bool named = false;
        for (const auto& [inode, owner] : owners)
            // Only listeners still reported: the watcher forgets the names of those gone.
            if (const auto found = m_names.find(inode); found != m_names.end() && !owner.empty()) {
                found->second = owner;
                named = true;
            }
        if (named)
            report();
    }
}

void PortWatcher::report() {
    std::vector<GuestPort> ports;
    for (const Listener& listener : m_reported) {
        // Several sockets may listen on the same port; the port is reported once, with the owner
        // of the first in order.
        if (!ports.empty() && ports.back().port == listener.port)
            continue;
        const auto owner = m_names.find(listener.inode);
        ports.push_back({listener.port, owner == m_names.end() ? std::string() : owner->second});
    }
    m_onChange(std::move(ports));
}

}  // namespace pelko::guest
