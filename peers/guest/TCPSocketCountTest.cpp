// The kernel's count of TCP sockets: read from sockstat texts, and from the kernel with real
// listeners.
#include "peers/guest/TCPSocketCount.h"

#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace pelko::guest {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    std::optional<long> count;
};

const ParseCase parseCases[] = {
    {"second_line", "sockets: used 212\nTCP: inuse 7 orphan 0 tw 3 alloc 9 mem 1\nUDP: inuse 2 mem 0\n", 7},
    {"first_line", "TCP: inuse 1234 orphan 0\n", 1234},
    {"zero", "sockets: used 1\nTCP: inuse 0 orphan 0\n", 0},
    {"only_other_protocols", "sockets: used 1\nUDP: inuse 3 mem 0\nRAW: inuse 0\n", std::nullopt},
    {"tcp_inside_a_line", "sockets: used 1 XTCP: inuse 5\n", std::nullopt},
    {"no_number", "sockets: used 1\nTCP: inuse x\n", std::nullopt},
    {"cut_after_label", "sockets: used 1\nTCP: inuse ", std::nullopt},
    {"empty", "", std::nullopt},
};

class TCPSocketCountParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(TCPSocketCountParseTest, ReadsTheTCPLinesInUseFigure) {
    EXPECT_EQ(TCPSocketCount::parse(GetParam().text), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Texts, TCPSocketCountParseTest, testing::ValuesIn(parseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Other tests open and close sockets meanwhile, so only a floor is certain: the listeners held here.
TEST(TCPSocketCountTest, CountsTheListenersThisProcessHolds) {
    std::vector<platform::UniqueFd> listeners;
    for (int i = 0; i < 8; ++i) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.251.9.4", &local.sin_addr);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        ASSERT_EQ(::listen(fd.get(), 4), 0);
        listeners.push_back(std::move(fd));
    }
    TCPSocketCount count;
    const auto first = count.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, 8);
    // The file stays open; a second look reads the kernel's text afresh.
    const auto second = count.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(*second, 8);
}

}  // namespace
}  // namespace pelko::guest
