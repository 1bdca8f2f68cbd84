/*
 * Draws random ports between a fixed floor and the start of the ephemeral range and returns the
 * first that a short-lived socket can bind and listen on. That socket is closed again, so the port
 * is found but not reserved.
 */
#include "platform/testing/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace pelko::testing {
namespace {

constexpr int lowestCandidate = 20000;

int ephemeralRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // A start of 21000 or lower, or an unreadable file, gives 32768 instead, so there are more
    // than 1000 ports to draw from.
    if (range >> low && low > lowestCandidate + 1000)
        return low;
    return 32768;
}

bool bindsAndListens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
    static std::mt19937 random{std::random_device{}()};
    // Both bounds are inclusive: a start of 32768 gives 20000 to 32767.
    std::uniform_int_distribution<int> pick(lowestCandidate, ephemeralRangeStart() - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (bindsAndListens(port))
            return port;
    }
    throw std::runtime_error("No free loopback port below the ephemeral range.");
}

}  // namespace pelko::testing
