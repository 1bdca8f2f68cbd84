// Large bodies through a real automation socket: whole however the client's writes fall, other
// clients served while one is mid-way, and a client that hangs up mid-way leaving nothing behind.
#include "helper/runtime/HostAPIServer.h"

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HostAPIService.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace pelko::helper {
namespace {

using testing::healthReply;
using testing::ScriptedAgentDevice;

// Bytes no two neighbours of which are alike over a long stretch, so a lost, doubled or shifted
// piece shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

std::string clipboardPost(std::size_t length) {
    return "POST /api/v1/clipboard HTTP/1.1\r\nX-Clipboard-Type: t\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

std::size_t descriptorCount() {
    return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                     std::filesystem::directory_iterator()));
}

// Checks `condition` again and again until it holds or a generous time has passed.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HostAPIServerTest : public testing::ListeningHostAPIServiceTest {
protected:
    HostAPIServerTest() : ListeningHostAPIServiceTest("Body VM") {}

    platform::UniqueFd connect() const {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_service->socketPath().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
        return fd;
    }
    std::string health() const {
        const auto fd = connect();
        std::string reply;
        if (platform::DescriptorIO::writeAll(fd.get(), "GET /health HTTP/1.1\r\n\r\n") == 0)
            platform::DescriptorIO::readToEnd(fd.get(), reply);
        return reply;
    }
};

// Writes of every size, from one byte to several reads' worth, and none of them waits for another.
TEST_F(HostAPIServerTest, ALargeBodySplitAcrossManyWritesArrivesWhole) {
    const std::string body = patterned(6 * 1024 * 1024 + 17);
    const std::string request = clipboardPost(body.size()) + body;
    const auto fd = connect();
    std::thread writer([&] {
        const std::size_t sizes[] = {1, 4093, 65536, 300001, 7, 1 << 20};
        for (std::size_t at = 0, turn = 0; at < request.size(); ++turn) {
            const std::size_t size = std::min(sizes[turn % std::size(sizes)], request.size() - at);
            ASSERT_EQ(platform::DescriptorIO::writeAll(fd.get(), std::string_view(request).substr(at, size)),
                      0);
            at += size;
        }
    });
    std::string reply;
    platform::DescriptorIO::readToEnd(fd.get(), reply);
    writer.join();
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply.substr(0, 200);
    const std::string received = agentBody();
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body) << "the body the guest got differs from the one sent";
}

// A large reply, written in turns, arrives whole as well.
TEST_F(HostAPIServerTest, ALargeReplyArrivesWhole) {
    const std::string content = patterned(5 * 1024 * 1024 + 3);
    m_agent->setReply("HTTP/1.1 200 OK\r\nX-Clipboard-Type: public.data\r\nContent-Length: " +
                      std::to_string(content.size()) + "\r\n\r\n" + content);
    const auto fd = connect();
    ASSERT_EQ(platform::DescriptorIO::writeAll(fd.get(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n"), 0);
    std::string reply;
    platform::DescriptorIO::readToEnd(fd.get(), reply);
    const auto end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(reply.compare(end + 4, std::string::npos, content) == 0) << "the reply's body differs";
}

// One client's body is half sent and the rest held back until another client has its answer: the
// second client never waits for the first.
TEST_F(HostAPIServerTest, AnotherClientIsAnsweredWhileALargeBodyIsMidway) {
    const std::string body = patterned(16 * 1024 * 1024);
    const std::string request = clipboardPost(body.size()) + body;
    const auto fd = connect();
    std::promise<void> otherAnswered;
    std::thread writer([&, answered = otherAnswered.get_future()] {
        const std::size_t half = request.size() / 2;
        ASSERT_EQ(platform::DescriptorIO::writeAll(fd.get(), std::string_view(request).substr(0, half)), 0);
        answered.wait();
        ASSERT_EQ(platform::DescriptorIO::writeAll(fd.get(), std::string_view(request).substr(half)), 0);
    });
    EXPECT_EQ(health(), healthReply);
    otherAnswered.set_value();
    std::string reply;
    platform::DescriptorIO::readToEnd(fd.get(), reply);
    writer.join();
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(agentBody() == body) << "the body the guest got differs from the one sent";
}

struct HangUpRow {
    const char* name;
    // Whether the client goes away while its request's body is read, or while its reply is written.
    bool duringReply;
};

class HostAPIServerHangUpTest : public HostAPIServerTest, public ::testing::WithParamInterface<HangUpRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, HostAPIServerHangUpTest,
                         ::testing::Values(HangUpRow{"MidRequestBody", false},
                                           HangUpRow{"MidReplyBody", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HostAPIServerHangUpTest, AClientThatHangsUpMidBodyLeavesNothingBehind) {
    EXPECT_EQ(health(), healthReply);
    // The loops and queues a large request goes through are made on first use, and stay.
    {
        const auto fd = connect();
        std::string reply;
        ASSERT_EQ(platform::DescriptorIO::writeAll(fd.get(), clipboardPost(1 << 20) + patterned(1 << 20)), 0);
        platform::DescriptorIO::readToEnd(fd.get(), reply);
        ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    }
    const std::size_t before = descriptorCount();
    const std::size_t size = 8 * 1024 * 1024;
    if (GetParam().duringReply) {
        m_agent->setReply("HTTP/1.1 200 OK\r\nX-Clipboard-Type: public.data\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n" + patterned(size));
        auto fd = connect();
        ASSERT_EQ(platform::DescriptorIO::writeAll(fd.get(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n"), 0);
        char first[65536];
        ASSERT_GT(::read(fd.get(), first, sizeof first), 0);
        fd.reset();
    } else {
        auto fd = connect();
        const std::string part = clipboardPost(size) + patterned(size / 8);
        ASSERT_EQ(platform::DescriptorIO::writeAll(fd.get(), part), 0);
        fd.reset();
    }
    // The server lets go of the connection on its own, and serves on.
    EXPECT_TRUE(eventually([&] { return descriptorCount() <= before; }))
        << descriptorCount() << " descriptors, " << before << " before";
    EXPECT_EQ(health(), healthReply);
}

}  // namespace
}  // namespace pelko::helper
