// Listening sockets on the guest address, from the kernel's socket diagnostics (else
// /proc/net/tcp), named after their processes.
#include "peers/guest/PortWatcher.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::guest {

namespace {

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

// Which of our user's processes holds each socket inode.
std::map<unsigned long, std::string> socketOwners() {
    std::map<unsigned long, std::string> owners;
    const uid_t self = ::getuid();
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info {};
        if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != self)
            continue;
        std::string name;
        std::ifstream(it->path() / "comm") >> name;
        std::error_code fdError;
        for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(fd->path(), linkError).string();
            unsigned long inode = 0;
            if (!linkError && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1)
                owners.emplace(inode, name);
        }
    }
    return owners;
}

}  // namespace

PortWatcher::PortWatcher(const std::string& address, std::function<void(std::vector<GuestPort>)> onChange)
    : m_onChange(std::move(onChange)) {
    in_addr parsed{};
    ::inet_pton(AF_INET, address.c_str(), &parsed);
    m_address = parsed.s_addr;
    m_thread = std::thread([this] { loop(); });
}

PortWatcher::~PortWatcher() {
    m_stopping = true;
    m_thread.join();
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
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const auto colon = local.find(':');
        if (state != listenState || colon != 8 || local.compare(0, 8, wanted) != 0)
            continue;
        unsigned port = 0;
        if (std::sscanf(local.c_str() + colon + 1, "%X", &port) == 1 && port <= 65535)
            listeners.push_back({static_cast<int>(port), inode});
    }
    std::sort(listeners.begin(), listeners.end());
    return listeners;
}

std::vector<PortWatcher::Listener> PortWatcher::settle(const std::vector<Listener>& scan,
                                                       const std::vector<Listener>& reported,
                                                       std::vector<Listener>& missedOnce) {
    std::vector<Listener> settled = scan;
    std::vector<Listener> missedNow;
    for (const Listener& listener : reported) {
        if (std::ranges::binary_search(scan, listener) || std::ranges::binary_search(missedOnce, listener))
            continue;
        settled.push_back(listener);
        missedNow.push_back(listener);
    }
    std::ranges::sort(settled);
    missedOnce = std::move(missedNow);
    return settled;
}

void PortWatcher::loop() {
    std::vector<Listener> last;
    std::vector<Listener> missedOnce;
    bool first = true;
    while (!m_stopping) {
        auto scan = m_query.listeners(m_address);
        if (!scan)
            scan = parse(readSocketTable("/proc/net/tcp"), m_address);
        const auto current = settle(*scan, last, missedOnce);
        if (first || current != last) {
            first = false;
            last = current;
            const auto owners = current.empty() ? std::map<unsigned long, std::string>{} : socketOwners();
            std::vector<GuestPort> ports;
            for (const auto& listener : current) {
                if (!ports.empty() && ports.back().port == listener.port)
                    continue;
                const auto owner = owners.find(listener.inode);
                ports.push_back({listener.port, owner == owners.end() ? std::string() : owner->second});
            }
            m_onChange(std::move(ports));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
}

}  // namespace pelko::guest
