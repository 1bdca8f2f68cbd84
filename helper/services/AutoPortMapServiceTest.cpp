// Automatic mapping against a scripted event stream (the test says which ports listen in the
// guest) and a forward service whose tunnel echoes, and once end to end with the simulated guest.
#include "helper/guest/EventStreamService.h"
#include "helper/guest/GuestPort.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "helper/services/AutoPortMapService.h"
#include "helper/services/PortForwardService.h"
#include "helper/services/PortForwardTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUuid>

#include <sys/socket.h>

#include <algorithm>

namespace pelko::helper {
namespace {

using namespace testing;
using pelko::testing::runMainLoopUntil;
using PortMap = AutoPortMapService::PortMap;
using Ports = std::vector<std::pair<long, std::string>>;
using namespace std::chrono_literals;

// The console lines of the mapper written while it lives.
class MapperLog {
public:
    MapperLog() {
        s_current = this;
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            if (message.startsWith("AutoPortMap: ") && !message.startsWith("AutoPortMap: processNames"))
                s_current->m_lines.push_back(message.toStdString());
        });
    }
    ~MapperLog() {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    std::vector<std::string> take() { return std::exchange(m_lines, {}); }

private:
    static inline MapperLog* s_current = nullptr;
    QtMessageHandler m_previous;
    std::vector<std::string> m_lines;  // written on the main thread only
};

std::string line(const QString& text) {
    return text.toStdString();
}

// A guest whose event stream the test writes and whose tunnel echoes.
class ScriptedGuest {
public:
    explicit ScriptedGuest(const std::vector<kit::PortForwardConfig>& manualForwards = {}) {
        // The connection threads may outlive this object (the device lives as long as the last
        // client holding it), so they capture nothing of it.
        m_device = std::make_shared<SocketPairDevice>(
            [stream = m_stream.handler(), tunnel = answeringTunnel()](std::uint32_t port, TestFd fd) {
                if (port == EventStreamService::port)
                    return stream(port, std::move(fd));
                tunnel(port, std::move(fd));
            });
        const PelkoClient::SocketDeviceSource devices = [device = m_device] {
            return PelkoClient::SocketDevices{device};
        };
        const auto queue = platform::DispatchQueue::makeSerial("pelkovm.helper.test");
        forwards = std::make_unique<PortForwardService>(devices, queue);
        m_client = std::make_shared<PelkoClient>(devices, queue);
        QObject::connect(&events, &EventStreamService::detectedGuestPortsChanged, [this] { ++m_lists; });
        events.start(m_client);
        mapper.start(forwards.get(), &events, manualForwards);
        mapper.setEnabled(true);
    }
    ~ScriptedGuest() {
        mapper.stop();
        events.stop();
    }

    // The guest reports these listening ports, and the mapper has acted on the list.
    void listen(const Ports& ports) {
        std::vector<GuestPort> expected;
        for (const auto& [port, process] : ports)
            expected.push_back({port, process});
        const int before = m_lists;
        m_stream.sendPorts(ports);
        ASSERT_TRUE(
            runMainLoopUntil([&] { return m_lists > before && events.detectedGuestPorts() == expected; }));
        QCoreApplication::processEvents();  // the mapper's delivery, queued behind the change
    }

    std::unique_ptr<PortForwardService> forwards;
    EventStreamService events{10ms};
    AutoPortMapService mapper;

private:
    ScriptedEventStream m_stream;
    std::shared_ptr<SocketPairDevice> m_device;
    std::shared_ptr<PelkoClient> m_client;
    int m_lists = 0;  // port lists the event stream delivered
};

std::string roundTrip(std::uint16_t port) {
    auto client = connectToHost(port);
    platform::DescriptorIO::writeAll(client.get(), "ping");
    ::shutdown(client.get(), SHUT_WR);
    return readToEnd(client.get());
}

TEST(AutoPortMapService, ListenersAbove1024AreForwardedToTheSamePort) {
    ScriptedGuest guest;
    MapperLog log;
    const auto port = freeHostPort();
    int newly = 0;
    QObject::connect(&guest.mapper, &AutoPortMapService::newlyForwardedPortsChanged, [&newly] { ++newly; });
    guest.listen({{1024, "low"}, {port, "node"}, {port, ""}, {70000, "far"}, {-1, "negative"}, {22, "sshd"}});

    EXPECT_EQ(guest.mapper.autoMappedPorts(), (PortMap{{port, port}}));
    EXPECT_EQ(guest.mapper.newlyForwardedPorts(), (PortMap{{port, port}}));
    EXPECT_EQ(newly, 1);
    EXPECT_EQ(guest.mapper.processNames(),
              (std::map<std::uint16_t, std::string>{{22, "sshd"}, {1024, "low"}, {port, "node"}}));
    EXPECT_EQ(guest.mapper.autoMappedHostPorts(), std::set<std::uint16_t>{port});
    EXPECT_EQ(log.take(), std::vector<std::string>{
                              line(QStringLiteral("AutoPortMap: Added auto-mapped port %1").arg(port))});
    EXPECT_EQ(roundTrip(port), "ping");

    // The same list again maps nothing new and leaves the notice as it was.
    guest.listen({{port, "node"}});
    EXPECT_EQ(newly, 1);
    EXPECT_EQ(guest.mapper.newlyForwardedPorts(), (PortMap{{port, port}}));

    guest.listen({});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_TRUE(guest.forwards->activeForwards().empty());
    EXPECT_FALSE(guest.mapper.processNames().contains(port));
    EXPECT_FALSE(hostPortAccepts(port));
    EXPECT_EQ(log.take(),
              std::vector<std::string>{
                  line(QStringLiteral("AutoPortMap: Removed auto-mapped port %1 (host %1)").arg(port))});
}

TEST(AutoPortMapService, TakenHostPortFallsBackToTheNextFreeOne) {
    ScriptedGuest guest;
    MapperLog log;
    // The mapper moves on to the next port and the one after it: all three must be free.
    const auto port = freeHostPortRun(3);
    PortHolder other(port);
    guest.listen({{port, "web"}, {port + 1, "api"}});

    const auto mapped = guest.mapper.autoMappedPorts();
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped.at(port), port + 1);
    EXPECT_EQ(mapped.at(port + 1), port + 2);
    EXPECT_EQ(guest.mapper.newlyForwardedPorts(), mapped);
    EXPECT_EQ(
        log.take(),
        (std::vector<std::string>{
            line(QStringLiteral("AutoPortMap: Host port %1 unavailable for guest %1, trying next").arg(port)),
            line(QStringLiteral("AutoPortMap: Added auto-mapped port %1 on host port %2 (fallback)")
                     .arg(port)
                     .arg(port + 1)),
            line(QStringLiteral("AutoPortMap: Added auto-mapped port %1 on host port %2 (fallback)")
                     .arg(port + 1)
                     .arg(port + 2)),
        }));
    EXPECT_EQ(roundTrip(port + 1), "ping");
}

TEST(AutoPortMapService, ManualPortsAreNeverMapped) {
    const auto manual = freeHostPort();
    ScriptedGuest guest({{QUuid::createUuid(), manual, 5432, false}});
    guest.listen({{manual, "postgres"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());

    const auto later = freeHostPort();
    guest.mapper.updateManualPorts({later});
    guest.listen({{manual, "postgres"}, {later, "redis"}});
    EXPECT_EQ(guest.mapper.autoMappedPorts(), (PortMap{{manual, manual}}));
}

TEST(AutoPortMapService, BlockedPortsStayUnmappedUntilUnblockedAndListedAgain) {
    ScriptedGuest guest;
    const auto port = freeHostPort();
    guest.listen({{port, "node"}});
    int blocked = 0;
    QObject::connect(&guest.mapper, &AutoPortMapService::blockedPortsChanged, [&blocked] { ++blocked; });

    guest.mapper.blockPort(port);
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_TRUE(guest.mapper.newlyForwardedPorts().empty());
    EXPECT_EQ(guest.mapper.blockedPorts(), std::set<std::uint16_t>{port});
    EXPECT_EQ(guest.mapper.processNames().at(port), "node");
    EXPECT_FALSE(hostPortAccepts(port));
    EXPECT_GE(blocked, 1);

    guest.listen({{port, "node"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());

    guest.mapper.unblockPort(port);
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    guest.listen({{port, "node"}});
    EXPECT_EQ(guest.mapper.autoMappedPorts(), (PortMap{{port, port}}));
}

TEST(AutoPortMapService, SwitchingOffClosesItsForwards) {
    ScriptedGuest guest;
    const auto first = freeHostPort();
    const auto second = freeHostPort();
    guest.listen({{first, "a"}, {second, "b"}});
    ASSERT_EQ(guest.mapper.autoMappedPorts().size(), 2u);
    guest.mapper.blockPort(second);
    const auto manual = freeHostPort();
    guest.forwards->addForward({QUuid::createUuid(), manual, 80, true});

    MapperLog log;
    guest.mapper.setEnabled(false);
    EXPECT_EQ(
        log.take(),
        std::vector<std::string>{
            line(QStringLiteral("AutoPortMap: Removed auto-mapped port %1 (host %1, disabled)").arg(first))});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_TRUE(guest.mapper.blockedPorts().empty());
    EXPECT_TRUE(guest.mapper.processNames().empty());
    EXPECT_FALSE(hostPortAccepts(first));
    EXPECT_EQ(guest.forwards->activeForwards().size(), 1u);  // the manual one

    guest.listen({{first, "a"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    guest.mapper.setEnabled(true);
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    guest.listen({{first, "a"}});
    EXPECT_EQ(guest.mapper.autoMappedPorts(), (PortMap{{first, first}}));

    guest.mapper.stop();
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_FALSE(hostPortAccepts(first));
}

TEST(AutoPortMapService, TopPortWithoutAFreeHostPortStaysUnmapped) {
    if (hostPortAccepts(65535))
        GTEST_SKIP() << "another program listens on host port 65535";
    PortHolder other(65535);
    ScriptedGuest guest;
    MapperLog log;
    guest.listen({{65535, "top"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "AutoPortMap: Host port 65535 unavailable for guest 65535, trying next",
                              "AutoPortMap: Failed to find available host port for guest 65535",
                          }));
}

TEST(AutoPortMapService, GuestListenerIsReachableOnTheHost) {
    TestMachine machine;
    auto client = std::make_shared<PelkoClient>(machine.virtualMachine(), machine.queue());
    PortForwardService forwards(machine.virtualMachine(), machine.queue());
    EventStreamService events;
    AutoPortMapService mapper;
    events.start(client);
    mapper.start(&forwards, &events, {});
    mapper.setEnabled(true);

    const auto port = freeHostPort();
    machine.control({{"op", "listen"}, {"port", port}});
    ASSERT_TRUE(runMainLoopUntil([&] { return mapper.autoMappedPorts().contains(port); }, 15s));
    EXPECT_EQ(mapper.autoMappedPorts().at(port), port);
    EXPECT_EQ(roundTrip(port), "ping");

    machine.control({{"op", "close"}, {"port", port}});
    EXPECT_TRUE(runMainLoopUntil([&] { return mapper.autoMappedPorts().empty(); }, 15s));
    EXPECT_FALSE(hostPortAccepts(port));
    mapper.stop();
    events.stop();
}

}  // namespace
}  // namespace pelko::helper
