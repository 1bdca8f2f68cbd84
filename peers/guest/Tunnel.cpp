// The tunnel's handshake and byte relay; each direction of the relay blocks on a thread of its own
// in a splice pipe, so the bytes of a bulk transfer go from socket to socket without a copy here.
#include "peers/guest/Tunnel.h"

#include "peers/guest/SocketIO.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/SplicePipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <thread>

namespace pelko::guest {

namespace {

void pump(int from, int to) {
    const auto failed = [&] {
        // One side failed: end both so the other direction does not wait forever.
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    };
    platform::SplicePipe pipe;
    for (;;) {
        const ssize_t count = pipe.fill(from);
        if (count == 0) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        if (count < 0) {
            failed();
            return;
        }
        while (pipe.buffered() > 0) {
            if (pipe.drain(to) <= 0) {
                failed();
                return;
            }
        }
    }
}

}  // namespace

void Tunnel::relay(int first, int second) {
    std::thread back(pump, second, first);
    pump(first, second);
    back.join();
}

void Tunnel::serve(platform::UniqueFd connection, const std::string& address) {
    std::string line;
    if (!SocketIO::readLine(connection.get(), line, 64))
        return;
    if (line.ends_with('\r'))
        line.pop_back();
    int port = 0;
    const std::string_view text(line);
    const bool parsed = text.starts_with("CONNECT ") && [&] {
        const auto digits = text.substr(8);
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        return !digits.empty() && result.ec == std::errc() && result.ptr == digits.data() + digits.size();
    }();
    if (!parsed || port < 1 || port > 65535) {
        platform::DescriptorIO::writeAll(connection.get(),
                                         "ERROR The tunnel expects \"CONNECT <port>\".\r\n");
        return;
    }
    platform::UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &destination.sin_addr);
    int connected;
    do {
        connected = ::connect(target.get(), reinterpret_cast<sockaddr*>(&destination), sizeof(destination));
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        platform::DescriptorIO::writeAll(connection.get(), "ERROR Nothing accepts connections on port " +
                                                               std::to_string(port) + " in the guest (" +
                                                               std::strerror(errno) + ").\r\n");
        return;
    }
    const int yes = 1;
    ::setsockopt(target.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (platform::DescriptorIO::writeAll(connection.get(), "OK\r\n") != 0)
        return;
    relay(connection.get(), target.get());
}

}  // namespace pelko::guest
