// The guest's other three ports, for real: the tunnel with half-closes both ways, the presence
// greeting, and the event stream with its "ports" events for listeners opened on the guest address.
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest::testing {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

// Binds to port 0, which the zeroed address leaves in place, so the kernel picks a free port;
// getsockname then reads the choice back into port. The caller owns the returned descriptor, and
// the port stays open as long as it does. EXPECT is used because ASSERT cannot return from a
// function with a result.
UniqueFd listenOn(const std::string& address, int& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t length = sizeof(bound);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.sin_port);
    return fd;
}

// Returns the open connection with the guest's answer line in reply, line end included. An "ERROR
// " answer is returned in the same way, so the caller must compare reply before it relies on the
// tunnel.
UniqueFd openTunnel(const GuestProcess& guest, int port, std::string& reply) {
    UniqueFd tunnel = guest.connect(GuestRuntime::tunnelPort);
    DescriptorIO::writeAll(tunnel.get(), "CONNECT " + std::to_string(port) + "\r\n");
    // The answer is read up to its line end only: a guest program that speaks first may have its
    // first bytes right behind it.
    reply.clear();
    char byte;
    // Reading one byte at a time leaves whatever follows the line end in the socket for the
    // caller. An end of stream, a read error or 255 bytes without a line end also stops the loop,
    // and the partial reply then fails the caller's comparison.
    while (reply.size() < 255 && DescriptorIO::readSome(tunnel.get(), &byte, 1) == 1) {
        reply.push_back(byte);
        if (byte == '\n')
            break;
    }
    return tunnel;
}

// The type is checked first because at("ports") throws on an event without that key. False
// therefore means either a ports event that lacks the port or an event of another type.
bool hasPort(const nlohmann::json& event, int port) {
    if (event.value("type", "") != "ports")
        return false;
    for (const auto& entry : event.at("ports"))
        if (entry.at("port") == port)
            return true;
    return false;
}

class GuestChannelsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_guest.start()); }
    // After the kill no program may still run with this guest's runtime folder; one left behind
    // fails the test that started it.
    void TearDown() override {
        m_guest.kill();
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }
    GuestProcess m_guest;
};

TEST_F(GuestChannelsTest, TunnelCarriesAGibibyteBothWaysAndPassesTheHostsHalfClose) {
    // Port 0 lets the guest choose. The command prints the chosen number and a line end, and
    // std::stoi stops at that line end.
    const auto [status, output] = m_guest.ctl({"listen", "0"});
    ASSERT_EQ(status, 0);
    const int port = std::stoi(output);
    std::string reply;
    const UniqueFd tunnel = openTunnel(m_guest, port, reply);
    EXPECT_EQ(reply, "OK\r\n");
    // The echo server sends back while the host still sends: both directions at once, checked
    // as they stream against a pattern whose period (251) is prime to the block size, so a lost
    // or doubled block shows.
    constexpr std::size_t total = std::size_t(1) << 30;
    constexpr std::size_t period = 251;
    constexpr std::size_t blockSize = 1 << 20;
    // One period longer than a block, so a full block can be cut out from any starting offset
    // between 0 and 250.
    std::string pattern(period + blockSize, '\0');
    // As 251 is prime and 31 is no multiple of it, the 251 values within a period all differ: 0,
    // 31, 62 and so on up to 248 at index 8, then 28 at index 9.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i * 31 % period);
    // Sending needs its own thread. If the test wrote the whole gibibyte before reading, the
    // returning echo would fill the buffers on the way and both ends would wait for each other.
    // The shutdown afterwards tells the echo server that no more is coming, while this side can
    // still read.
    std::thread writer([&] {
        // The total is 1024 whole blocks. Each starts where the previous one left off in the
        // pattern: the second at 1048576 % 251 = 149.
        for (std::size_t sent = 0; sent < total; sent += blockSize)
            DescriptorIO::writeAll(tunnel.get(), std::string_view(pattern).substr(sent % period, blockSize));
        ::shutdown(tunnel.get(), SHUT_WR);
    });
    std::vector<char> buffer(blockSize);
    std::size_t received = 0;
    bool intact = true;
    // Reads return pieces of any size, so the position in the pattern comes from the bytes
    // received so far and not from a block count. The loop ends once the guest has closed its
    // direction too, or on a read error.
    for (ssize_t count; (count = DescriptorIO::readSome(tunnel.get(), buffer.data(), buffer.size())) > 0;) {
        // At most blockSize bytes are compared from an offset of at most 250, which stays inside
        // the pattern. After a mismatch the loop keeps draining the tunnel, as the writer would
        // otherwise block and the join below would not return.
        intact =
            intact && std::memcmp(buffer.data(), pattern.data() + received % period, std::size_t(count)) == 0;
        received += std::size_t(count);
    }
    writer.join();
    EXPECT_EQ(received, total);
    EXPECT_TRUE(intact) << "The echo differs from what was sent.";
}

TEST_F(GuestChannelsTest, TunnelPassesTheGuestsHalfCloseWhileTheHostStillSends) {
    int port = 0;
    // The test process itself plays the guest's program: it listens on the guest's address, where
    // the tunnel connects to.
    const UniqueFd server = listenOn(m_guest.address(), port);
    std::string received;
    // The program ends its own sending direction first and then reads until the host ends the
    // other. The main thread may look at received only after the join.
    std::thread guestProgram([&] {
        const UniqueFd connection(::accept(server.get(), nullptr, nullptr));
        DescriptorIO::writeAll(connection.get(), "greeting");
        ::shutdown(connection.get(), SHUT_WR);
        received = readAll(connection.get());
    });
    std::string reply;
    const UniqueFd tunnel = openTunnel(m_guest, port, reply);
    EXPECT_EQ(reply, "OK\r\n");
    // readAll returns at the end of the stream, so getting past this line shows that the program's
    // half-close came through although the host has not closed anything yet. The write after it
    // shows that the other direction still carries data.
    EXPECT_EQ(readAll(tunnel.get()), "greeting");
    DescriptorIO::writeAll(tunnel.get(), "still talking");
    ::shutdown(tunnel.get(), SHUT_WR);
    guestProgram.join();
    EXPECT_EQ(received, "still talking");
}

TEST_F(GuestChannelsTest, TunnelPassesOnBytesSentRightBehindTheCommand) {
    int port = 0;
    const UniqueFd server = listenOn(m_guest.address(), port);
    std::string received;
    std::thread guestProgram([&] {
        const UniqueFd connection(::accept(server.get(), nullptr, nullptr));
        received = readAll(connection.get());
    });
    const UniqueFd tunnel = m_guest.connect(GuestRuntime::tunnelPort);
    // Command and first data go out in one write, so the guest may read both at once and has to
    // hand the surplus on to the program.
    DescriptorIO::writeAll(tunnel.get(), "CONNECT " + std::to_string(port) + "\r\nfirst bytes");
    ::shutdown(tunnel.get(), SHUT_WR);
    // The program reads to the host's half-close and then closes its connection, which ends the
    // tunnel; nothing but the answer line may have come back.
    EXPECT_EQ(readAll(tunnel.get()), "OK\r\n");
    guestProgram.join();
    EXPECT_EQ(received, "first bytes");
}

TEST_F(GuestChannelsTest, TunnelRefusesBadCommandsAndClosedPorts) {
    // The inner block opens a listener and closes it again, which leaves in port a valid number
    // with nobody listening on it.
    int port = 0;
    { const UniqueFd released = listenOn(m_guest.address(), port); }
    // Port zero, a port that is no number, and a word that is no command.
    const char* commands[] = {"CONNECT 0\r\n", "CONNECT abc\r\n", "HELLO\r\n"};
    for (const char* command : commands) {
        // A fresh connection for each command, since readAll waits until the guest closes the
        // refused one.
        const UniqueFd tunnel = m_guest.connect(GuestRuntime::tunnelPort);
        DescriptorIO::writeAll(tunnel.get(), command);
        EXPECT_TRUE(readAll(tunnel.get()).starts_with("ERROR ")) << command;
    }
    std::string reply;
    const UniqueFd tunnel = openTunnel(m_guest, port, reply);
    EXPECT_TRUE(reply.starts_with("ERROR ")) << reply;
    // A line longer than any command is not answered at all.
    const UniqueFd rambling = m_guest.connect(GuestRuntime::tunnelPort);
    // 110 bytes with the line end: 8 for the word and its space, 100 digits and 2 for the line
    // end.
    DescriptorIO::writeAll(rambling.get(), "CONNECT " + std::string(100, '1') + "\r\n");
    EXPECT_EQ(readAll(rambling.get()), "");
}

TEST_F(GuestChannelsTest, PresenceGreetsAndStaysOpen) {
    const UniqueFd presence = m_guest.connect(GuestRuntime::presencePort);
    char buffer[512];
    const ssize_t count = DescriptorIO::readSome(presence.get(), buffer, sizeof(buffer));
    // One read, not readAll: the connection stays open after the greeting, and waiting for its end
    // would hang here.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), GuestRuntime::presenceGreeting);
    // Switching the agent off ends the presence connection and takes the agent's sockets away.
    EXPECT_EQ(m_guest.ctl({"agent", "off"}).first, 0);
    EXPECT_EQ(readAll(presence.get()), "");
    EXPECT_THROW(m_guest.connect(GuestRuntime::apiPort), GuestError);
    EXPECT_EQ(m_guest.ctl({"agent", "on"}).first, 0);
    // A served request shows that switching the agent on again brings back a working API port, not
    // just a successful command.
    EXPECT_EQ(m_guest.request("GET", "/health").statusCode, 200);
}

TEST_F(GuestChannelsTest, StreamStartsWithTheStateAndReportsListenersOnTheGuestAddress) {
    const UniqueFd events = m_guest.connect(GuestRuntime::eventPort);
    // The listener is opened only after this event has arrived, so the wait below measures a
    // stream that is already running.
    ASSERT_TRUE(readEventUntil(events.get(), [](const auto& e) { return e.value("type", "") == "app"; }));

    int port = 0;
    // Taken before the listener opens, so the recorded property covers the whole way to the event.
    // The time is reported with the test's result, not held against a limit.
    const auto opened = std::chrono::steady_clock::now();
    // Held by pointer so that reset() can close the socket in the middle of the test.
    auto listener = std::make_unique<UniqueFd>(listenOn(m_guest.address(), port));
    const auto event = readEventUntil(events.get(), [&](const auto& e) { return hasPort(e, port); });
    ASSERT_TRUE(event);
    ::testing::Test::RecordProperty("portsEventMs",
                                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - opened)
                                                         .count()));
    // The port is reported at once; the name of the program listening follows once found.
    EXPECT_TRUE(readEventUntil(events.get(), [&](const auto& e) {
        // The listener belongs to this test program, and Linux keeps just 15 characters of a
        // process name, which is why the expected name is cut short.
        return hasPort(e, port) && std::ranges::any_of(e.at("ports"), [&](const auto& entry) {
                   return entry.at("port") == port && entry.at("process") == "peers_guest_tes";
               });
    }));

    listener.reset();
    // The type has to be tested as well, because hasPort is also false for events that list no
    // ports.
    EXPECT_TRUE(readEventUntil(
        events.get(), [&](const auto& e) { return e.value("type", "") == "ports" && !hasPort(e, port); }));

    // A listener on another address is not the guest's.
    int elsewhere = 0;
    const UniqueFd other = listenOn("127.0.0.1", elsewhere);
    // That an event does not come cannot be waited for, so a log line marks the end of the wait.
    // Whichever of the two arrives first is returned, and a ports event with the wrong listener
    // would fail the type check below.
    EXPECT_EQ(m_guest.ctl({"log", "marker"}).first, 0);
    const auto next = readEventUntil(events.get(), [&](const auto& e) {
        return hasPort(e, elsewhere) || (e.value("type", "") == "log" && e.value("message", "") == "marker");
    });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("type"), "log");
}

TEST_F(GuestChannelsTest, StreamReportsFilesURLsAndTheFrontApp) {
    const UniqueFd events = m_guest.connect(GuestRuntime::eventPort);
    const fs::path hostFile = m_guest.scratch() / "report.pdf";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the guest copies it.
    std::ofstream(hostFile) << "pdf";
    const auto [status, guestPath] = m_guest.ctl({"queue-file", hostFile.string()});
    ASSERT_EQ(status, 0);
    // Drops the line end that the command prints after the path.
    const std::string queued = guestPath.substr(0, guestPath.size() - 1);
    EXPECT_TRUE(readEventUntil(events.get(), [&](const auto& e) {
        // The event carries the whole list, so comparing with a one-entry array also shows that
        // nothing else is queued.
        return e.value("type", "") == "files" && e.at("files") == nlohmann::json::array({queued});
    }));
    EXPECT_EQ(m_guest.request("GET", "/api/v1/files/" + queued).body, "pdf");

    EXPECT_EQ(m_guest.ctl({"announce-url", "https://example.com/x"}).first, 0);
    EXPECT_TRUE(readEventUntil(events.get(), [](const auto& e) {
        return e.value("type", "") == "urls" &&
               e.at("urls") == nlohmann::json::array({"https://example.com/x"});
    }));
    // Only the newest pending addresses are kept: an event never grows without end.
    for (int i = 0; i < 101; ++i)
        m_guest.control({{"op", "announceURL"}, {"url", "https://example.com/" + std::to_string(i)}});
    // With the address announced above, 102 were offered: that one and numbers 0 to 100. Keeping
    // the newest 100 drops the first one and number 0, so the list runs from 1 to 100.
    EXPECT_TRUE(readEventUntil(events.get(), [](const auto& e) {
        return e.value("type", "") == "urls" && e.at("urls").size() == 100 &&
               e.at("urls").front() == "https://example.com/1" &&
               e.at("urls").back() == "https://example.com/100";
    }));
    EXPECT_EQ(m_guest.ctl({"front-app", "Terminal"}).first, 0);
    EXPECT_TRUE(readEventUntil(events.get(), [](const auto& e) {
        return e.value("type", "") == "app" && e.value("bundleId", "") == "com.apple.Terminal";
    }));
    EXPECT_EQ(m_guest.request("DELETE", "/api/v1/files").statusCode, 200);
    EXPECT_TRUE(readEventUntil(
        events.get(), [](const auto& e) { return e.value("type", "") == "files" && e.at("files").empty(); }));
}

// An address the host has answered leaves the guest's list, so the next reader of the stream (a
// resumed host) is not asked again; one announced anew afterwards is new once more.
TEST_F(GuestChannelsTest, AnAnsweredAddressLeavesTheListAndTheNextReaderHearsOnlyTheOthers) {
    const UniqueFd events = m_guest.connect(GuestRuntime::eventPort);
    // Holds the characters that would otherwise split a request path or end it: slashes, a
    // question mark and a hash.
    const std::string answered = "https://example.com/a?b=c&d=e#f";
    for (const std::string& url : {answered, std::string("https://example.com/waiting"), answered})
        EXPECT_EQ(m_guest.ctl({"announce-url", url}).first, 0);
    // The repeated address counts as an entry of its own, hence three.
    EXPECT_TRUE(readEventUntil(events.get(), [](const auto& e) {
        return e.value("type", "") == "urls" && e.at("urls").size() == 3;
    }));

    // Slash, question mark and hash are escaped so that the address remains one segment of the
    // path; the colon, equals sign and ampersand may stand as they are.
    const std::string encoded = "https:%2F%2Fexample.com%2Fa%3Fb=c&d=e%23f";
    // One request removes both copies of the address, as the next event shows.
    EXPECT_EQ(m_guest.request("DELETE", "/api/v1/urls/" + encoded).statusCode, 200);
    EXPECT_TRUE(readEventUntil(events.get(), [](const auto& e) {
        return e.value("type", "") == "urls" &&
               e.at("urls") == nlohmann::json::array({"https://example.com/waiting"});
    }));
    // A new reader hears the list before the ports.
    const UniqueFd resumed = m_guest.connect(GuestRuntime::eventPort);
    const auto told = readEventUntil(resumed.get(), [](const auto& e) {
        return e.value("type", "") == "urls" || e.value("type", "") == "ports";
    });
    ASSERT_TRUE(told);
    // If a ports event had come first, it would have no "urls" key; value() then gives null, and
    // the comparison fails instead of throwing.
    EXPECT_EQ(told->value("urls", nlohmann::json()), nlohmann::json::array({"https://example.com/waiting"}));
    // An address that is not waiting changes nothing, and the method is DELETE only.
    EXPECT_EQ(m_guest.request("DELETE", "/api/v1/urls/" + encoded).statusCode, 200);
    EXPECT_EQ(m_guest.request("GET", "/api/v1/urls/" + encoded).statusCode, 405);

    EXPECT_EQ(m_guest.ctl({"announce-url", answered}).first, 0);
    // The address returns at the end of the list, behind the one that kept waiting.
    EXPECT_TRUE(readEventUntil(events.get(), [&](const auto& e) {
        return e.value("type", "") == "urls" &&
               e.at("urls") == nlohmann::json::array({"https://example.com/waiting", answered});
    }));
}

}  // namespace
}  // namespace pelko::guest::testing
