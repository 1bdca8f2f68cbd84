// Finding the programs that hold sockets, on this machine's real /proc.
#include "peers/guest/SocketOwners.h"

#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

namespace pelko::guest {
namespace {

unsigned long inodeOf(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

TEST(SocketOwnersTest, NamesTheProcessesHoldingTheSocketsAndLeavesOutTheRest) {
    const platform::UniqueFd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const platform::UniqueFd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const unsigned long closed = [] {
        const platform::UniqueFd gone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return inodeOf(gone.get());
    }();
    const auto owners = SocketOwners::find({inodeOf(first.get()), inodeOf(second.get()), closed});
    // The kernel keeps the first 15 bytes of a program's name.
    EXPECT_EQ(owners, (std::map<unsigned long, std::string>{{inodeOf(first.get()), "peers_guest_tes"},
                                                            {inodeOf(second.get()), "peers_guest_tes"}}));
    EXPECT_TRUE(SocketOwners::find({}).empty());
}

}  // namespace
}  // namespace pelko::guest
