// The listener against scripted tunnels (the test plays the guest's side of port 5001): every
// answer the tunnel may give, failures reported once with their phase, half-closes, resets, and
// the listening socket's own life.
#include "helper/guest/AsyncVSockIOError.h"
#include "helper/services/PortForwardError.h"
#include "helper/services/PortForwardListener.h"
#include "helper/services/PortForwardTestSupport.h"
#include "kit/protocol/AsyncVsockConnectorError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>

#include <thread>

namespace pelko::helper {
namespace {

using namespace testing;
using pelko::testing::runMainLoopUntil;
using Phase = PortForwardRuntimeError::Phase;
using namespace std::chrono_literals;

constexpr std::uint16_t guestPort = 8022;

// What the guest's tunnel end does once it has read the CONNECT line.
using GuestScript = std::function<void(int fd)>;

void write(int fd, const std::string& bytes) {
    platform::DescriptorIO::writeAll(fd, bytes);
}

// Echoes until the host half-closes, then ends its own side.
void echo(int fd) {
    char buffer[4096];
    for (;;) {
        const auto count = platform::DescriptorIO::readSome(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        write(fd, std::string(buffer, std::size_t(count)));
    }
    ::shutdown(fd, SHUT_WR);
}

GuestScript answering(std::string reply) {
    return [reply](int fd) {
        write(fd, reply);
        echo(fd);
    };
}

// A guest tunnel that runs one script per connection and remembers the lines it was sent.
class ScriptedTunnel {
public:
    explicit ScriptedTunnel(GuestScript script)
        : m_device(std::make_shared<SocketPairDevice>([this](std::uint32_t, TestFd fd) {
              std::string line;
              char c;
              while (line.size() < 64 && !line.ends_with("\r\n") &&
                     platform::DescriptorIO::readSome(fd.get(), &c, 1) == 1)
                  line += c;
              {
                  std::lock_guard lock(m_mutex);
                  m_lines.push_back(line);
              }
              m_script(fd.get());
          })),
          m_script(std::move(script)) {}
    // The listener may still hold the device, whose guest threads run this tunnel's script.
    ~ScriptedTunnel() { m_device->waitForHandlers(); }

    PelkoClient::SocketDeviceSource devices() const {
        return [device = m_device] { return PelkoClient::SocketDevices{device}; };
    }
    SocketPairDevice& device() { return *m_device; }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::shared_ptr<SocketPairDevice> m_device;
    GuestScript m_script;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

struct Forward {
    Forward(PelkoClient::SocketDeviceSource devices, std::uint16_t hostPort = freeHostPort())
        : listener(std::make_shared<PortForwardListener>(hostPort, guestPort, std::move(devices),
                                                         reports.handler())) {}
    // Waits until every connection has finished.
    void settle() {
        EXPECT_TRUE(runMainLoopUntil([&] { return listener->activeConnections() == 0; }, 15s));
    }
    ReportLog reports;
    std::shared_ptr<PortForwardListener> listener;
};

// Sends the bytes, half-closes and reads until the forward ends the connection.
std::string exchange(std::uint16_t port, const std::string& bytes) {
    auto client = connectToHost(port);
    write(client.get(), bytes);
    ::shutdown(client.get(), SHUT_WR);
    return readToEnd(client.get());
}

struct HandshakeRow {
    const char* name;
    GuestScript guest;
    std::optional<Phase> phase;  // none: the connection is carried
    std::string message;
    std::string greeting;  // what the guest's service said before the echo
};

std::vector<HandshakeRow> handshakeRows() {
    const std::string longReply(300, 'x');
    return {
        {"OKWithLineEnd", answering("OK\r\n"), {}, "", ""},
        {"OKWithSpaces", answering("  OK \r\n"), {}, "", ""},
        {"OKWithLineFeedOnly", answering("OK\n"), {}, "", ""},
        {"ServiceSpeaksFirst", answering("OK\r\nSSH-2.0-guest\r\n"), {}, "", "SSH-2.0-guest\r\n"},
        {"AnswerInTwoReads",
         [](int fd) {
             write(fd, "O");
             std::this_thread::sleep_for(50ms);
             write(fd, "K\r\n");
             echo(fd);
         },
         {},
         "",
         ""},
        {"LoneOKThenSilence",
         [](int fd) {
             write(fd, "OK");
             echo(fd);
         },
         {},
         "",
         ""},
        {"LowerCase", answering("ok\r\n"), Phase::handshakeProtocol, "Guest refused connection: 'ok'", ""},
        {"TextAfterOK", answering("OK!\r\n"), Phase::handshakeProtocol, "Guest refused connection: 'OK!'",
         ""},
        {"GuestError", answering("ERROR Nothing accepts connections\r\n"), Phase::handshakeProtocol,
         "Guest refused connection: 'ERROR Nothing accepts connections'", ""},
        {"NotUTF8", answering("\xff\xfeOK\r\n"), Phase::handshakeProtocol,
         "Invalid CONNECT response encoding", ""},
        {"ClosedWithoutAnswer", [](int) {}, Phase::handshakeRead,
         "Failed to read CONNECT response: bytesRead=0 EOF", ""},
        {"AnswerWithoutLineEnd", answering(longReply), Phase::handshakeProtocol,
         "Guest refused connection: '" + std::string(255, 'x') + "'", ""},
        {"NeverAnswers", [](int fd) { echo(fd); }, Phase::handshakeRead,
         "Timeout waiting for CONNECT response", ""},
    };
}

class Handshake : public ::testing::TestWithParam<HandshakeRow> {};

TEST_P(Handshake, IsCarriedOrReportedOnceWithItsPhase) {
    const auto& row = GetParam();
    ScriptedTunnel tunnel(row.guest);
    Forward forward(tunnel.devices());
    forward.listener->start();

    const std::string received = exchange(forward.listener->hostPort(), "ping");
    forward.settle();

    EXPECT_EQ(tunnel.lines(), std::vector<std::string>{"CONNECT 8022\r\n"});
    const auto reports = forward.reports.all();
    if (!row.phase) {
        EXPECT_EQ(received, row.greeting + "ping");
        EXPECT_TRUE(reports.empty());
        return;
    }
    EXPECT_EQ(received, "");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].phase, *row.phase);
    EXPECT_EQ(reports[0].message, row.message);
    EXPECT_EQ(reports[0].hostPort, forward.listener->hostPort());
    EXPECT_EQ(reports[0].guestPort, guestPort);
}

INSTANTIATE_TEST_SUITE_P(PortForwardListener, Handshake, ::testing::ValuesIn(handshakeRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortForwardListener, ConnectFailuresAreReportedAndTheListenerKeepsAccepting) {
    ScriptedTunnel refusing(answering("OK\r\n"));
    refusing.device().refuseConnections(true);
    const struct {
        const char* name;
        PelkoClient::SocketDeviceSource devices;
        std::string message;
    } rows[] = {
        {"refused", refusing.devices(),
         "VirtError code 12: The connection to port 5001 failed: nothing listens on the port."},
        {"no device", [] { return PelkoClient::SocketDevices{}; }, "noSocketDevice"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Forward forward(row.devices);
        forward.listener->start();
        EXPECT_EQ(exchange(forward.listener->hostPort(), "ping"), "");
        EXPECT_EQ(exchange(forward.listener->hostPort(), "ping"), "");
        forward.settle();
        const auto reports = forward.reports.all();
        ASSERT_EQ(reports.size(), 2u);
        for (const auto& report : reports) {
            EXPECT_EQ(report.phase, Phase::connectToGuest);
            EXPECT_EQ(report.message, row.message);
        }
    }
}

TEST(PortForwardListener, HalfClosePassesBothWays) {
    // The guest's service answers only once the client has finished sending.
    ScriptedTunnel tunnel([](int fd) {
        write(fd, "OK\r\n");
        std::string request;
        char buffer[4096];
        for (;;) {
            const auto count = platform::DescriptorIO::readSome(fd, buffer, sizeof buffer);
            if (count <= 0)
                break;
            request.append(buffer, std::size_t(count));
        }
        write(fd, "got " + std::to_string(request.size()) + " bytes");
        ::shutdown(fd, SHUT_WR);
    });
    Forward forward(tunnel.devices());
    forward.listener->start();
    EXPECT_EQ(exchange(forward.listener->hostPort(), std::string(300000, 'a')), "got 300000 bytes");
    forward.settle();
    EXPECT_TRUE(forward.reports.all().empty());
}

TEST(PortForwardListener, ClientResetIsReportedAsABridgeFailure) {
    std::atomic<bool> guestEnded{false};
    ScriptedTunnel tunnel([&](int fd) {
        write(fd, "OK\r\n");
        echo(fd);
        guestEnded = true;
    });
    Forward forward(tunnel.devices());
    forward.listener->start();
    auto client = connectToHost(forward.listener->hostPort());
    write(client.get(), "x");
    char echoed;
    ASSERT_EQ(platform::DescriptorIO::readSome(client.get(), &echoed, 1), 1);
    resetConnection(client);
    forward.settle();
    EXPECT_TRUE(runMainLoopUntil([&] { return guestEnded.load(); }));
    const auto reports = forward.reports.all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].phase, Phase::bridge);
    EXPECT_EQ(reports[0].message, "syscall read failed: errno=104 (Connection reset by peer)");
}

// A socket device whose connects wait until the test lets them through.
class GatedDevice : public platform::VirtioSocketDevice {
public:
    explicit GatedDevice(std::shared_ptr<SocketPairDevice> inner) : m_inner(std::move(inner)) {}
    void connect(std::uint32_t toPort,
                 platform::Completion<platform::VirtioSocketConnection> completion) override {
        std::lock_guard lock(m_mutex);
        m_waiting.emplace_back(toPort, std::move(completion));
        m_changed.notify_all();
    }
    // Waits for a connect (a minute at most, as a safety net) and carries it out.
    bool releaseOne() {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 60s, [&] { return !m_waiting.empty(); }))
            return false;
        auto [port, completion] = std::move(m_waiting.front());
        m_waiting.erase(m_waiting.begin());
        lock.unlock();
        m_inner->connect(port, std::move(completion));
        return true;
    }

private:
    std::shared_ptr<SocketPairDevice> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::uint32_t, platform::Completion<platform::VirtioSocketConnection>>> m_waiting;
};

// A forward whose tunnels wait at the gate until released, past its first tunnel, which is
// answered at once and so shows that the guest ends its answer with a line.
struct GatedForward {
    explicit GatedForward(std::shared_ptr<SocketPairDevice> guest)
        : gate(std::make_shared<GatedDevice>(std::move(guest))),
          forward([gate = gate] { return PelkoClient::SocketDevices{gate}; }) {
        forward.listener->start();
        std::thread first([&] { EXPECT_TRUE(gate->releaseOne()); });
        EXPECT_EQ(exchange(forward.listener->hostPort(), "first"), "first");
        first.join();
    }

    // A client that sent "ping"; its tunnel connects only once those bytes are there to be read.
    TestFd clientThatSentPing() {
        auto client = connectToHost(forward.listener->hostPort());
        write(client.get(), "ping");
        EXPECT_TRUE(gate->releaseOne());
        return client;
    }

    std::shared_ptr<GatedDevice> gate;
    Forward forward;
};

TEST(PortForwardListener, WhatTheClientSentFirstFollowsTheConnectLineWithoutWaitingForTheAnswer) {
    // The first tunnel answers at once, with its line ended; the second reads the client's request
    // before it answers: it gets it only if the forward sent it unasked, right behind its line.
    std::mutex mutex;
    std::string seenBeforeAnswer;
    std::atomic<int> tunnels{0};
    const auto answer = answeringTunnel();
    const auto guest = std::make_shared<SocketPairDevice>([&](std::uint32_t port, TestFd fd) {
        if (++tunnels == 1)
            return answer(port, std::move(fd));
        std::string received;
        char buffer[256];
        while (received.find("ping") == std::string::npos) {
            pollfd ready{fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 60'000) <= 0)
                break;
            const auto count = platform::DescriptorIO::readSome(fd.get(), buffer, sizeof buffer);
            if (count <= 0)
                break;
            received.append(buffer, std::size_t(count));
        }
        {
            std::lock_guard lock(mutex);
            seenBeforeAnswer = received;
        }
        write(fd.get(), "OK\r\n");
        if (received.ends_with("ping"))
            write(fd.get(), "ping");
        echo(fd.get());
    });
    GatedForward gated(guest);
    auto& forward = gated.forward;
    auto client = gated.clientThatSentPing();
    std::string echoed;
    char buffer[4];
    while (echoed.size() < 4) {
        const auto count = platform::DescriptorIO::readSome(client.get(), buffer, 4 - echoed.size());
        ASSERT_GT(count, 0);
        echoed.append(buffer, std::size_t(count));
    }
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(client.get()), "");
    forward.settle();

    EXPECT_EQ(echoed, "ping");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenBeforeAnswer, "CONNECT 8022\r\nping");
    EXPECT_TRUE(forward.reports.all().empty());
}

TEST(PortForwardListener, AGuestThatClosesUnansweredOverTheClientsEarlyBytesEndedItsStream) {
    // Its socket still holds the client's bytes when it closes, which the host reads as a reset.
    std::atomic<int> tunnels{0};
    const auto answer = answeringTunnel();
    const auto guest = std::make_shared<SocketPairDevice>([&](std::uint32_t port, TestFd fd) {
        if (++tunnels == 1)
            return answer(port, std::move(fd));
        std::string line;
        char c;
        while (!line.ends_with("\r\n") && platform::DescriptorIO::readSome(fd.get(), &c, 1) == 1)
            line += c;
    });
    GatedForward gated(guest);
    auto& forward = gated.forward;
    auto client = gated.clientThatSentPing();
    EXPECT_EQ(readToEnd(client.get()), "");
    forward.settle();

    const auto reports = forward.reports.all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].phase, Phase::handshakeRead);
    EXPECT_EQ(reports[0].message, "Failed to read CONNECT response: bytesRead=0 EOF");
}

TEST(PortForwardListener, BindFailureThrowsAndLeavesNothingOpen) {
    const auto port = freeHostPort();
    PortHolder other(port);
    Forward forward([] { return PelkoClient::SocketDevices{}; }, port);
    try {
        forward.listener->start();
        FAIL() << "start() succeeded on a taken port";
    } catch (const PortForwardError& error) {
        EXPECT_EQ(error.kind(), PortForwardError::Kind::bindFailed);
        EXPECT_EQ(error.errorNumber(), EADDRINUSE);
        EXPECT_STREQ(error.what(), ("Failed to bind socket: errno " + std::to_string(EADDRINUSE)).c_str());
    }
    EXPECT_EQ(forward.listener->serverSocket(), -1);
    EXPECT_FALSE(forward.listener->isRunning());
}

TEST(PortForwardListener, SecondStartKeepsTheSocket) {
    Forward forward([] { return PelkoClient::SocketDevices{}; });
    forward.listener->start();
    const int socket = forward.listener->serverSocket();
    forward.listener->start();
    EXPECT_EQ(forward.listener->serverSocket(), socket);
    EXPECT_TRUE(forward.listener->isRunning());
}

TEST(PortForwardListener, StopFreesThePortWhileRunningBridgesGoOn) {
    ScriptedTunnel tunnel(answering("OK\r\n"));
    Forward forward(tunnel.devices());
    const auto port = forward.listener->hostPort();
    forward.listener->start();
    auto client = connectToHost(port);
    write(client.get(), "a");
    char echoed;
    ASSERT_EQ(platform::DescriptorIO::readSome(client.get(), &echoed, 1), 1);

    forward.listener->stop();
    EXPECT_FALSE(hostPortAccepts(port));
    Forward again(tunnel.devices(), port);
    EXPECT_NO_THROW(again.listener->start());
    again.listener->stop();

    write(client.get(), "b");
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(client.get()), "b");
    forward.settle();
    EXPECT_TRUE(forward.reports.all().empty());
}

TEST(PortForwardListener, DescribesErrorsInOneLine) {
    const struct {
        std::exception_ptr error;
        std::string text;
    } rows[] = {
        {std::make_exception_ptr(AsyncVSockIOError::eofBeforeExpected(10, 3)),
         "eofBeforeExpected expected=10 received=3"},
        {std::make_exception_ptr(AsyncVSockIOError::syscall("write", EPIPE)),
         "syscall write failed: errno=32 (Broken pipe)"},
        {std::make_exception_ptr(AsyncVSockIOError::cancelled()), "cancelled"},
        {std::make_exception_ptr(kit::AsyncVsockConnectorError::timeout(5)), "timeout(5)"},
        {std::make_exception_ptr(kit::AsyncVsockConnectorError::noSocketDevice()), "noSocketDevice"},
        {std::make_exception_ptr(kit::AsyncVsockConnectorError::cancelled()), "cancelled"},
        {std::make_exception_ptr(std::runtime_error("Something broke.")), "Something broke."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(describe(row.error), row.text);
}

}  // namespace
}  // namespace pelko::helper
