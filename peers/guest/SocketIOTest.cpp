// The socket plumbing every guest connection goes through, above all the same-user check.
#include "peers/guest/SocketIO.h"

#include "peers/guest/GuestError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

// Runs the socket helpers against real kernel sockets, each test making both ends itself. The
// first goes through a socket file in a temporary folder, the second across a fork whose child
// gives up root, the last over a socket pair with a thread ending the peer's side. Between them
// the first two see the same-user check answer both ways, though the second runs only as root.
TEST(SocketIOTest, ListenersArePrivateAndReachable) {
    QTemporaryDir folder;
    const std::filesystem::path path = folder.path().toStdString() + "/s.sock";
    const UniqueFd listener = SocketIO::listenUnix(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const UniqueFd client = SocketIO::connectUnix(path);
    // The connection already waits in the backlog, so one thread can connect and then accept.
    const UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    EXPECT_TRUE(SocketIO::peerIsSameUser(accepted.get()));
    EXPECT_EQ(DescriptorIO::writeAll(client.get(), "one line\nrest"), 0);
    std::string line;
    EXPECT_TRUE(SocketIO::readLine(accepted.get(), line, 64));
    EXPECT_EQ(line, "one line");
    // "rest" is left, without a line feed: "re" fills the limit of 2 and the "s" ends the call,
    // which therefore does not wait on the open client.
    EXPECT_FALSE(SocketIO::readLine(accepted.get(), line, 2));
    EXPECT_THROW(SocketIO::listenUnix(std::string(200, 'x')), GuestError);
    EXPECT_THROW(SocketIO::connectUnix(folder.path().toStdString() + "/none.sock"), GuestError);
}

TEST(SocketIOTest, APeerOfAnotherUserIsRecognised) {
    if (::getuid() != 0)
        GTEST_SKIP() << "Only root can connect as another user here.";
    // An abstract address, so the other user needs no access to any folder.
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "pelkovm-guest-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // An abstract name starts with a zero byte and is as long as the length says. Passing the
    // whole struct's size would make the trailing zeros part of the name.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, changing it would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : 3);
    }
    const UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The child has already exited; the credentials noted at its connect still answer.
    EXPECT_FALSE(SocketIO::peerIsSameUser(accepted.get()));
}

TEST(SocketIOTest, FinishDrainsWhatThePeerStillSends) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    DescriptorIO::writeAll(ours.get(), "reply");
    // More than finish's 16384-byte buffer, so draining it takes at least seven reads.
    DescriptorIO::writeAll(theirs.get(), std::string(100000, 'x'));
    std::thread peer([&] { ::shutdown(theirs.get(), SHUT_WR); });
    SocketIO::finish(std::move(ours));
    peer.join();
    char buffer[16];
    EXPECT_EQ(DescriptorIO::readSome(theirs.get(), buffer, sizeof(buffer)), 5);
    EXPECT_EQ(DescriptorIO::readSome(theirs.get(), buffer, sizeof(buffer)), 0);
}

}  // namespace
}  // namespace pelko::guest
