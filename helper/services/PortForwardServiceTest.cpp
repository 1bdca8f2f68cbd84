// The forward service: its published list and failures, against a scripted tunnel, and forwards
// through the simulated guest to programs listening there (curl to a web server, half-closes).
#include "helper/guest/TestMachineTestSupport.h"
#include "helper/services/PortForwardError.h"
#include "helper/services/PortForwardService.h"
#include "helper/services/PortForwardTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>

#include <sys/socket.h>

namespace pelko::helper {
namespace {

using namespace testing;
using kit::PortForwardConfig;
using pelko::testing::runMainLoopUntil;
using Phase = PortForwardRuntimeError::Phase;
using namespace std::chrono_literals;

// Each call draws a fresh UUID, so the tests keep a record in a variable or find it by index when
// they compare it later, and do not build it twice.
PortForwardConfig forward(std::uint16_t hostPort, std::uint16_t guestPort, bool enabled = true) {
    return {QUuid::createUuid(), hostPort, guestPort, enabled};
}

// A tunnel that answers with `reply` and then echoes.
std::shared_ptr<SocketPairDevice> tunnel(std::string reply = "OK\r\n") {
    return std::make_shared<SocketPairDevice>(answeringTunnel(std::move(reply)));
}

// The device is declared before the service because the service's initializer captures it. The
// source lambda holds its own shared pointer and returns the same device on every call.
struct ScriptedService {
    explicit ScriptedService(std::string reply = "OK\r\n")
        : device(tunnel(std::move(reply))),
          service([device = device] { return PelkoClient::SocketDevices{device}; }) {}
    std::shared_ptr<SocketPairDevice> device;
    PortForwardService service;
};

// The half-close is what ends the exchange: the scripted tunnel echoes until it sees the end of
// input, and readToEnd returns only at the end of the echo. Without it both sides would wait for
// each other.
std::string exchange(std::uint16_t port, const std::string& bytes) {
    auto client = connectToHost(port);
    platform::DescriptorIO::writeAll(client.get(), bytes);
    ::shutdown(client.get(), SHUT_WR);
    return readToEnd(client.get());
}

// Calls addForward directly, so a failure must reach the caller as an exception and leave
// lastRuntimeError empty, in contrast to the same failure through start.
TEST(PortForwardService, AddForward) {
    const auto port = freeHostPort();
    const auto busy = freeHostPort();
    PortHolder other(busy);
    const struct {
        const char* name;
        std::vector<PortForwardConfig> adds;
        std::optional<int> thrownErrno;   // of the last add
        std::vector<std::size_t> active;  // indexes into adds
    } rows[] = {
        {"disabled", {forward(port, 80, false)}, {}, {}},
        {"enabled", {forward(port, 80)}, {}, {0}},
        {"same host port twice", {forward(port, 80), forward(port, 81)}, {}, {0}},
        {"port held by another program", {forward(busy, 80)}, EADDRINUSE, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new service for each row; the old one's destructor stops its listeners, which lets the
        // next row bind the same port again.
        ScriptedService scripted;
        auto& service = scripted.service;
        for (std::size_t i = 0; i < row.adds.size(); ++i) {
            // Only the last add of a row may throw; the ones before it prepare the state and must
            // succeed.
            if (i + 1 == row.adds.size() && row.thrownErrno) {
                try {
                    service.addForward(row.adds[i]);
                    ADD_FAILURE() << "no error";
                } catch (const PortForwardError& error) {
                    EXPECT_EQ(error.kind(), PortForwardError::Kind::bindFailed);
                    EXPECT_EQ(error.errorNumber(), *row.thrownErrno);
                }
            } else {
                EXPECT_NO_THROW(service.addForward(row.adds[i]));
            }
        }
        // For the doubled host port this holds only the record with guest port 80: the later one
        // with 81 is dropped, not swapped in.
        std::vector<PortForwardConfig> expected;
        for (const auto index : row.active)
            expected.push_back(row.adds[index]);
        EXPECT_EQ(service.activeForwards(), expected);
        EXPECT_FALSE(service.lastRuntimeError().has_value());
    }
}

TEST(PortForwardService, ForwardCarriesBytesAndRemoveStopsIt) {
    ScriptedService scripted;
    int changed = 0;
    QObject::connect(&scripted.service, &PortForwardService::activeForwardsChanged,
                     [&changed] { ++changed; });
    const auto port = freeHostPort();
    scripted.service.addForward(forward(port, 3000));
    EXPECT_EQ(exchange(port, "hello"), "hello");
    scripted.service.removeForward(port);
    // The second removal finds no listener and returns early, so the count below stays at 2: one
    // signal for the add and one for the first removal.
    scripted.service.removeForward(port);
    EXPECT_FALSE(hostPortAccepts(port));
    EXPECT_TRUE(scripted.service.activeForwards().empty());
    EXPECT_EQ(changed, 2);
}

// The list holds one good, one disabled and one blocked forward. Only the first becomes active,
// the disabled one leaves no trace, and the blocked one becomes the runtime error instead of an
// exception.
TEST(PortForwardService, StartGoesOnPastAFailedForward) {
    ScriptedService scripted;
    const auto busy = freeHostPort();
    PortHolder other(busy);
    const std::vector<PortForwardConfig> forwards{forward(freeHostPort(), 80),
                                                  forward(freeHostPort(), 81, false), forward(busy, 82)};
    scripted.service.start(forwards);

    EXPECT_EQ(scripted.service.activeForwards(), std::vector<PortForwardConfig>{forwards[0]});
    const auto error = scripted.service.lastRuntimeError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->hostPort, busy);
    EXPECT_EQ(error->guestPort, 82);
    // A bind failure happens before there is any connection, yet it is filed under this phase, as
    // are all start failures.
    EXPECT_EQ(error->phase, Phase::connectToGuest);
    EXPECT_EQ(error->message, "Failed to bind socket: errno " + std::to_string(EADDRINUSE));

    scripted.service.stop();
    EXPECT_TRUE(scripted.service.activeForwards().empty());
    EXPECT_FALSE(scripted.service.lastRuntimeError().has_value());
    EXPECT_FALSE(hostPortAccepts(forwards[0].hostPort));
}

TEST(PortForwardService, UpdateForwardsKeepsRunningListeners) {
    ScriptedService scripted;
    auto& service = scripted.service;
    const auto kept = forward(freeHostPort(), 1);
    const auto dropped = forward(freeHostPort(), 2);
    service.start({kept, dropped});
    const auto added = forward(freeHostPort(), 3);
    auto renamed = kept;
    renamed.guestPort = 9;
    auto disabled = dropped;
    disabled.enabled = false;

    // One call covers four cases: a running port with a new guest port, a running port now
    // disabled, a new port, and a second record for that new port.
    service.updateForwards({renamed, disabled, added, forward(added.hostPort, 4)});

    // The published record is the original one with guest port 1, not 9, because a running host
    // port is skipped. Of the two records for the new port, the first wins, and the second is no
    // error.
    EXPECT_EQ(service.activeForwards(), (std::vector<PortForwardConfig>{kept, added}));
    EXPECT_EQ(service.listener(kept.hostPort)->guestPort(), 1);
    EXPECT_FALSE(hostPortAccepts(dropped.hostPort));
    EXPECT_FALSE(service.lastRuntimeError().has_value());
}

TEST(PortForwardService, ConnectionFailuresBecomeTheLastRuntimeError) {
    ScriptedService scripted("ERROR Nothing listens there\r\n");
    int changed = 0;
    QObject::connect(&scripted.service, &PortForwardService::lastRuntimeErrorChanged,
                     [&changed] { ++changed; });
    const auto port = freeHostPort();
    scripted.service.addForward(forward(port, 3000));
    // The client sees just an empty stream, since the refusal is not passed on to it; the reason
    // shows up only in the service's record.
    EXPECT_EQ(exchange(port, ""), "");
    // The record is queued to the main thread, so the loop has to run before it can be seen.
    ASSERT_TRUE(runMainLoopUntil([&] { return scripted.service.lastRuntimeError().has_value(); }));
    EXPECT_EQ(scripted.service.lastRuntimeError()->phase, Phase::handshakeProtocol);
    EXPECT_EQ(scripted.service.lastRuntimeError()->message,
              "Guest refused connection: 'ERROR Nothing listens there'");
    // One signal, from the failed connection; adding the forward does not touch the error. Checked
    // before clearRuntimeError, which emits again.
    EXPECT_EQ(changed, 1);
    scripted.service.clearRuntimeError();
    EXPECT_FALSE(scripted.service.lastRuntimeError().has_value());
}

class GuestForward : public ::testing::Test {
protected:
    // Must come before the service, which is built from its machine and, being declared later, is
    // destroyed first.
    TestMachine machine;
    PortForwardService service{machine.virtualMachine()};
    const std::uint16_t hostPort = freeHostPort();
};

TEST_F(GuestForward, CurlReachesAWebServerInTheGuest) {
    GuestWebServer server(*machine.virtualMachine()->guestAddress(), "hello from the guest\n");
    service.addForward(forward(hostPort, server.port()));

    // Curl's own limit of 20 seconds is shorter than the 30 second wait, so a stalled transfer
    // ends with curl's exit code and error text, not with a bare wait failure.
    QProcess curl;
    curl.start("curl",
               {"-sS", "--max-time", "20", QStringLiteral("http://127.0.0.1:%1/index.html").arg(hostPort)});
    ASSERT_TRUE(curl.waitForFinished(30000));
    EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    EXPECT_EQ(curl.readAllStandardOutput().toStdString(), "hello from the guest\n");
    // Curl can exit before the listener has finished with the connection, so the count is awaited
    // and not read once.
    EXPECT_TRUE(runMainLoopUntil([&] { return service.listener(hostPort)->activeConnections() == 0; }));
    EXPECT_FALSE(service.lastRuntimeError().has_value());
}

TEST_F(GuestForward, HalfClosePassesThroughTheGuest) {
    // Port 0 lets the guest choose a free port and report it; the default of 0 makes a missing
    // answer fail the assertion below.
    const int guestPort = machine.control({{"op", "listen"}, {"port", 0}}).value("port", 0);
    ASSERT_GT(guestPort, 0);
    service.addForward(forward(hostPort, std::uint16_t(guestPort)));
    // 4 MiB whose pattern shifts by one at each 4096-byte block: byte 0 is 0, while byte 4096 is
    // 28672 + 1, which is 1 modulo 256. Neighbouring blocks that were swapped or repeated
    // therefore show up.
    std::string payload(4 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 4096);
    // The client writes everything and half-closes; the echo only ends once it saw that.
    auto client = connectToHost(hostPort);
    // Written on a second thread because the echo comes back meanwhile. If one thread wrote
    // everything before reading, the buffers in both directions could fill up and block both ends.
    std::thread writer([&] {
        platform::DescriptorIO::writeAll(client.get(), payload);
        ::shutdown(client.get(), SHUT_WR);
    });
    const auto echoed = readToEnd(client.get());
    writer.join();
    // Compares inside EXPECT_TRUE so that a failure prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(echoed == payload) << echoed.size() << " bytes came back";
    EXPECT_TRUE(runMainLoopUntil([&] { return service.listener(hostPort)->activeConnections() == 0; }));
    EXPECT_FALSE(service.lastRuntimeError().has_value());
}

}  // namespace
}  // namespace pelko::helper
