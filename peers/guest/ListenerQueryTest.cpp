// Asking the kernel for listeners on one address, with real sockets.
#include "peers/guest/ListenerQuery.h"

#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

namespace pelko::guest {
namespace {

using platform::UniqueFd;

// Compares what ListenerQuery reports with the port and inode that real loopback sockets give for
// themselves. endpoint builds the addresses both for the sockets and for the query; its
// sin_addr.s_addr is already in network byte order, as listeners() wants it. A listener lasts only
// as long as the Bound that owns its descriptor, so each Bound must outlive the queries that
// expect it. The test sets near misses beside the one true listener, then asks one query object
// three times.
sockaddr_in endpoint(const char* address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

struct Bound {
    UniqueFd fd;
    int port = 0;
    unsigned long inode = 0;
};

// Port 0 has the kernel pick a free port, so getsockname has to come after bind to learn which.
// The inode fstat gives for a socket is the number the query reads as idiag_inode.
Bound listenOn(const char* address) {
    Bound bound{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in local = endpoint(address, 0);
    EXPECT_EQ(::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    EXPECT_EQ(::listen(bound.fd.get(), SOMAXCONN), 0);
    socklen_t length = sizeof(local);
    ::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    bound.port = ntohs(local.sin_port);
    struct stat info {};
    ::fstat(bound.fd.get(), &info);
    bound.inode = info.st_ino;
    return bound;
}

TEST(ListenerQueryTest, OnlyListenersBoundToTheAddressCount) {
    const char* guest = "127.251.8.7";
    const Bound web = listenOn(guest);
    const Bound elsewhere = listenOn("127.0.0.1");
    // A connection to the guest's listener: both its ends are on the address, neither listens.
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in remote = endpoint(guest, web.port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)), 0);
    // The accepted end has the listener's own address and port, so only its state keeps it out of
    // the answer.
    const UniqueFd accepted(::accept4(web.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    // Bound but not listening.
    const UniqueFd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in idleLocal = endpoint(guest, 0);
    ASSERT_EQ(::bind(idle.get(), reinterpret_cast<const sockaddr*>(&idleLocal), sizeof(idleLocal)), 0);

    ListenerQuery query;
    const auto found = query.listeners(endpoint(guest, 0).sin_addr.s_addr);
    ASSERT_TRUE(found.has_value()) << "the kernel has no socket diagnostics for TCP";
    EXPECT_EQ(*found, (std::vector<ListeningSocket>{{web.port, web.inode}}));
    // The same query again, on the same netlink socket, sees a listener come and go.
    const Bound database = listenOn(guest);
    auto expected = std::vector<ListeningSocket>{{web.port, web.inode}, {database.port, database.inode}};
    // The kernel chose both ports, so the later listener may have the lower one; listeners() sorts
    // by port.
    std::ranges::sort(expected);
    EXPECT_EQ(query.listeners(endpoint(guest, 0).sin_addr.s_addr), expected);
    // An address without listeners gives an empty list, which is not the nullopt of a kernel that
    // did not answer.
    EXPECT_EQ(query.listeners(endpoint("127.251.8.8", 0).sin_addr.s_addr), std::vector<ListeningSocket>{});
}

}  // namespace
}  // namespace pelko::guest
