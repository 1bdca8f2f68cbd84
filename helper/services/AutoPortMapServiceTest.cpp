// Automatic mapping against a scripted event stream (the test says which ports listen in the
// guest) and a forward service whose tunnel echoes, and once end to end with the simulated guest.
#include "helper/guest/EventStreamService.h"
#include "helper/guest/GuestPort.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "helper/services/AutoPortMapService.h"
#include "helper/services/PortForwardService.h"
#include "helper/services/PortForwardTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/LogCapture.h"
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

// The console lines of the mapper logged while it lives.
class MapperLog {
public:
    // Those logged since the last call.
    std::vector<std::string> take() {
        // Name reports start with "AutoPortMap: processNames" and are dropped here, so a test can
        // compare the whole list of mapping lines exactly; the rest keep the order in which they
        // were logged.
        std::vector<std::string> lines;
        for (const auto& line : m_capture.take())
            if (line.text.startsWith("AutoPortMap: ") && !line.text.startsWith("AutoPortMap: processNames"))
                lines.push_back(line.text.toStdString());
        return lines;
    }

private:
    pelko::testing::LogCapture m_capture;
};

std::string line(const QString& text) {
    return text.toStdString();
}

// A guest whose event stream the test writes and whose tunnel echoes.
class ScriptedGuest {
public:
    // Builds the chain from the bottom up: the fake device, a forward service and a client that
    // both reach it, then the event stream, and the mapper last because it is given pointers to
    // the two services. The mapper is enabled here, so the first list a test sends is already
    // acted on.
    explicit ScriptedGuest(const std::vector<kit::PortForwardConfig>& manualForwards = {}) {
        // The connection threads may outlive this object (the device lives as long as the last
        // client holding it), so they capture nothing of it.
        m_device = std::make_shared<SocketPairDevice>(
            [stream = m_stream.handler(), tunnel = answeringTunnel()](std::uint32_t port, TestFd fd) {
                // One device serves both roles: a connection to the event stream's port gets the
                // scripted stream, and a connection to another port gets the echoing tunnel.
                if (port == EventStreamService::port)
                    return stream(port, std::move(fd));
                tunnel(port, std::move(fd));
            });
        // The source holds its own reference to the device, so whoever keeps a copy of it also
        // keeps the device alive.
        const PelkoClient::SocketDeviceSource devices = [device = m_device] {
            return PelkoClient::SocketDevices{device};
        };
        const auto queue = platform::DispatchQueue::makeSerial("pelkovm.helper.test");
        forwards = std::make_unique<PortForwardService>(devices);
        m_client = std::make_shared<PelkoClient>(devices, queue);
        // Connected before the stream starts, so no delivered list goes uncounted.
        QObject::connect(&events, &EventStreamService::detectedGuestPortsChanged, [this] { ++m_lists; });
        events.start(m_client);
        mapper.start(forwards.get(), &events, manualForwards);
        mapper.setEnabled(true);
    }
    // The mapper is stopped first, while the event stream and the forward service it was given
    // still exist.
    ~ScriptedGuest() {
        mapper.stop();
        events.stop();
    }

    // The guest reports these listening ports, and the mapper has acted on the list.
    void listen(const Ports& ports) {
        std::vector<GuestPort> expected;
        for (const auto& [port, process] : ports)
            expected.push_back({port, process});
        // Comparing the ports alone is not enough: when a test sends the same list twice, the old
        // list already equals the expected one and the wait would end before the second report
        // arrived. The count must therefore rise as well.
        const int before = m_lists;
        m_stream.sendPorts(ports);
        ASSERT_TRUE(
            runMainLoopUntil([&] { return m_lists > before && events.detectedGuestPorts() == expected; }));
        QCoreApplication::processEvents();  // the mapper's delivery, queued behind the change
    }

    // Members are destroyed in reverse order, so the mapper goes before the event stream and the
    // forward service whose plain pointers it received. Keep it declared after both.
    std::unique_ptr<PortForwardService> forwards;
    EventStreamService events{10ms};
    AutoPortMapService mapper;

private:
    ScriptedEventStream m_stream;
    std::shared_ptr<SocketPairDevice> m_device;
    std::shared_ptr<PelkoClient> m_client;
    int m_lists = 0;  // port lists the event stream delivered
};

// Closing the sending half tells the echoing side that the request is complete, while the reading
// half stays open for the answer. The result is "ping" when the forward carries bytes both ways.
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
    // Each entry tests one rule: 1024 is the highest port that is still too low, the second entry
    // for the port is a duplicate without a name, and 70000 and -1 do not fit in 16 bits. Cut down
    // to 16 bits they would become 4464 and 65535, both above 1024, so they must be rejected
    // before any conversion.
    guest.listen({{1024, "low"}, {port, "node"}, {port, ""}, {70000, "far"}, {-1, "negative"}, {22, "sshd"}});

    EXPECT_EQ(guest.mapper.autoMappedPorts(), (PortMap{{port, port}}));
    EXPECT_EQ(guest.mapper.newlyForwardedPorts(), (PortMap{{port, port}}));
    EXPECT_EQ(newly, 1);
    // Names are kept for low ports too, although these are not mapped. The nameless duplicate does
    // not overwrite "node", and the two numbers out of range leave no entry.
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

    // An empty list means that nothing listens any more: the forward is closed, the name is
    // dropped and the host port refuses connections again.
    guest.listen({});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_TRUE(guest.forwards->activeForwards().empty());
    EXPECT_FALSE(guest.mapper.processNames().contains(port));
    EXPECT_FALSE(hostPortAccepts(port));
    EXPECT_EQ(log.take(),
              std::vector<std::string>{
                  line(QStringLiteral("AutoPortMap: Removed auto-mapped port %1 (host %1)").arg(port))});
}

// The guest lists a new listener at once and names its program in a later report: the name
// change is published by itself, so rows already shown can take it up.
TEST(AutoPortMapService, ANameThatArrivesAfterItsPortIsPublished) {
    ScriptedGuest guest;
    const auto port = freeHostPort();
    int renamed = 0;
    int mapped = 0;
    QObject::connect(&guest.mapper, &AutoPortMapService::processNamesChanged, [&renamed] { ++renamed; });
    QObject::connect(&guest.mapper, &AutoPortMapService::autoMappedPortsChanged, [&mapped] { ++mapped; });
    // A port without a name is mapped right away, and the missing name does not count as a name
    // change.
    guest.listen({{port, ""}});
    EXPECT_EQ(guest.mapper.autoMappedPorts(), (PortMap{{port, port}}));
    EXPECT_EQ(renamed, 0);
    EXPECT_EQ(mapped, 1);

    // The set of mapped ports is the same as before, so just the name signal fires and the mapping
    // count stays at 1.
    guest.listen({{port, "node"}});
    EXPECT_EQ(renamed, 1);
    EXPECT_EQ(mapped, 1);
    EXPECT_EQ(guest.mapper.processNames().at(port), "node");
    // The same report again changes nothing; another program on the port renames it.
    guest.listen({{port, "node"}});
    EXPECT_EQ(renamed, 1);
    guest.listen({{port, "deno"}});
    EXPECT_EQ(renamed, 2);
    EXPECT_EQ(guest.mapper.processNames().at(port), "deno");
}

// Ports as offsets from the first of a run of free host ports.
struct FallbackRow {
    const char* name;
    // These host ports are occupied by the test before the guest reports its listeners.
    std::vector<int> heldHostPorts;
    std::vector<int> guestPorts;
    std::vector<std::pair<int, int>> mapped;  // guest → host
    std::vector<const char*> log;             // "{n}" is the run's nth port
};

class AutoPortMapFallbackTest : public ::testing::TestWithParam<FallbackRow> {};

TEST_P(AutoPortMapFallbackTest, TakenHostPortsFallBackToTheNextFreeOnesInOneLine) {
    const auto& row = GetParam();
    ScriptedGuest guest;
    MapperLog log;
    // Five consecutive ports cover offsets 0 to 4. The highest one a row expects is 3, reached
    // when two guest ports have to pass two held host ports.
    const auto first = freeHostPortRun(5);
    // The holders live until the end of the test, so their ports stay taken while the mapper
    // searches.
    std::vector<std::unique_ptr<PortHolder>> others;
    for (const int offset : row.heldHostPorts)
        others.push_back(std::make_unique<PortHolder>(first + offset));
    Ports ports;
    for (const int offset : row.guestPorts)
        ports.emplace_back(first + offset, "web");
    guest.listen(ports);

    PortMap expected;
    // With a run starting at 50000, the pair {0, 1} expects guest port 50000 on host port 50001.
    for (const auto& [guestOffset, hostOffset] : row.mapped)
        expected[first + guestOffset] = first + hostOffset;
    EXPECT_EQ(guest.mapper.autoMappedPorts(), expected);
    EXPECT_EQ(guest.mapper.newlyForwardedPorts(), expected);
    std::vector<std::string> lines;
    for (const char* text : row.log) {
        QString written = QString::fromUtf8(text);
        // Turns the placeholders into real numbers: with a run starting at 50000, "{2}" becomes
        // 50002.
        for (int offset = 4; offset >= 0; --offset)
            written.replace(QStringLiteral("{%1}").arg(offset), QString::number(first + offset));
        lines.push_back(written.toStdString());
    }
    EXPECT_EQ(log.take(), lines);
    // Checks the host port of the lowest guest port, which in the fallback rows differs from the
    // guest's own number.
    EXPECT_EQ(roundTrip(expected.begin()->second), "ping");
}

// The closing line counts failed attempts on host ports held by others, not ports the mapper has
// just used itself. With offset 0 held, guest 0 fails once and takes 1; guest 1 passes over 1 and
// takes 2, which gives 1 port for 1 guest port. With 0 and 1 held, guest 0 fails on both and takes
// 2; guest 1 fails on 1, passes over 2 and takes 3, which gives 3 for 2. Offset 1 is counted twice
// there, once for each guest port that met it.
INSTANTIATE_TEST_SUITE_P(
    Rows, AutoPortMapFallbackTest,
    ::testing::Values(
        FallbackRow{"NothingTaken",
                    {},
                    {0, 1},
                    {{0, 0}, {1, 1}},
                    {"AutoPortMap: Added auto-mapped port {0}", "AutoPortMap: Added auto-mapped port {1}"}},
        FallbackRow{"OneTakenMovesTwoGuestPorts",
                    {0},
                    {0, 1},
                    {{0, 1}, {1, 2}},
                    {"AutoPortMap: Added auto-mapped port {0} on host port {1} (fallback)",
                     "AutoPortMap: Added auto-mapped port {1} on host port {2} (fallback)",
                     "AutoPortMap: 1 host port(s) unavailable for 1 guest port(s), tried the next ones"}},
        FallbackRow{"ARunTakenIsTriedThrough",
                    {0, 1, 2},
                    {0},
                    {{0, 3}},
                    {"AutoPortMap: Added auto-mapped port {0} on host port {3} (fallback)",
                     "AutoPortMap: 3 host port(s) unavailable for 1 guest port(s), tried the next ones"}},
        FallbackRow{"TwoGuestPortsMeetTheSameTakenOne",
                    {0, 1},
                    {0, 1},
                    {{0, 2}, {1, 3}},
                    {"AutoPortMap: Added auto-mapped port {0} on host port {2} (fallback)",
                     "AutoPortMap: Added auto-mapped port {1} on host port {3} (fallback)",
                     "AutoPortMap: 3 host port(s) unavailable for 2 guest port(s), tried the next ones"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoPortMapService, AtMost128PortsAreForwardedAtOnce) {
    ScriptedGuest guest;
    MapperLog log;
    // More than the limit of 128, so 72 listeners have to wait.
    const int listened = 200;
    const auto first = freeHostPortRun(listened);
    Ports ports;
    for (int i = 0; i < listened; ++i)
        ports.emplace_back(first + i, "many");
    guest.listen(ports);

    const auto lowest = [&](int from, int count) {
        std::set<std::uint16_t> guestPorts;
        for (int i = from; i < from + count; ++i)
            guestPorts.insert(std::uint16_t(first + i));
        return guestPorts;
    };
    // Collects just the guest side of the mapping, because the limit is about which guest ports
    // are chosen, whatever host port each one got.
    const auto mappedGuestPorts = [&] {
        std::set<std::uint16_t> guestPorts;
        for (const auto& [guestPort, hostPort] : guest.mapper.autoMappedPorts())
            guestPorts.insert(guestPort);
        return guestPorts;
    };
    // When there are too many listeners, the lowest guest ports win.
    EXPECT_EQ(mappedGuestPorts(), lowest(0, 128));
    EXPECT_EQ(guest.forwards->activeForwards().size(), 128u);
    const auto lines = log.take();
    // One line a forward; a port of the run that another program took meanwhile is forwarded on
    // the next free one, which adds a line saying so, not a forward.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.starts_with("AutoPortMap: Added auto-mapped port "); }),
              128);
    ASSERT_FALSE(lines.empty());
    // The summary of what was left out comes after the lines of the single forwards, and 200 - 128
    // = 72.
    EXPECT_EQ(lines.back(), "AutoPortMap: 72 guest port(s) left unmapped, at most 128 forwards at once");

    // Ports the guest closes make room for the ones still waiting.
    ports.erase(ports.begin(), ports.begin() + 10);
    // Of the 190 ports still listening, 118 keep their forwards and the next ten, offsets 128 to
    // 137, fill the free places. That leaves 190 - 128 = 62 waiting.
    guest.listen(ports);
    EXPECT_EQ(mappedGuestPorts(), lowest(10, 128));
    EXPECT_EQ(guest.forwards->activeForwards().size(), 128u);
    EXPECT_EQ(log.take().back(), "AutoPortMap: 62 guest port(s) left unmapped, at most 128 forwards at once");
}

TEST(AutoPortMapService, ManualPortsAreNeverMapped) {
    const auto manual = freeHostPort();
    // The manual forward is matched by its first port number, the one the guest then lists, and
    // not by its 5432.
    ScriptedGuest guest({{QUuid::createUuid(), manual, 5432, false}});
    guest.listen({{manual, "postgres"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());

    const auto later = freeHostPort();
    // The new set replaces the one given at start: the earlier manual port becomes free to map,
    // and the later one is now left alone.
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

    // Blocking acts within the call, without waiting for another list: the forward is closed and
    // its notice withdrawn. The name stays, since the guest still listens there.
    guest.mapper.blockPort(port);
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_TRUE(guest.mapper.newlyForwardedPorts().empty());
    EXPECT_EQ(guest.mapper.blockedPorts(), std::set<std::uint16_t>{port});
    EXPECT_EQ(guest.mapper.processNames().at(port), "node");
    EXPECT_FALSE(hostPortAccepts(port));
    EXPECT_GE(blocked, 1);

    // A fresh report of the same listener must not bring a blocked port back.
    guest.listen({{port, "node"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());

    // Unblocking just lifts the ban. The port is mapped when the next list names it.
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
    // Blocking closes this port's forward before the switch-off, so the log below has a single
    // removal line, for the first port.
    guest.mapper.blockPort(second);
    const auto manual = freeHostPort();
    // Added to the forward service directly, past the mapper, which must leave it open when it
    // closes its own forwards.
    guest.forwards->addForward({QUuid::createUuid(), manual, 80, true});

    // Created after the setup, so the lines about adding and blocking ports are not among those
    // compared.
    MapperLog log;
    guest.mapper.setEnabled(false);
    EXPECT_EQ(
        log.take(),
        std::vector<std::string>{
            line(QStringLiteral("AutoPortMap: Removed auto-mapped port %1 (host %1, disabled)").arg(first))});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    // Switching off also forgets the blocked ports and the names, so a later start begins with
    // neither.
    EXPECT_TRUE(guest.mapper.blockedPorts().empty());
    EXPECT_TRUE(guest.mapper.processNames().empty());
    EXPECT_FALSE(hostPortAccepts(first));
    EXPECT_EQ(guest.forwards->activeForwards().size(), 1u);  // the manual one

    // A list that arrives while the mapper is off is not remembered: switching on maps nothing
    // until the guest reports again.
    guest.listen({{first, "a"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    guest.mapper.setEnabled(true);
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    guest.listen({{first, "a"}});
    EXPECT_EQ(guest.mapper.autoMappedPorts(), (PortMap{{first, first}}));

    // Stopping closes the open forwards just as switching off does.
    guest.mapper.stop();
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_FALSE(hostPortAccepts(first));
}

TEST(AutoPortMapService, TopPortWithoutAFreeHostPortStaysUnmapped) {
    // The test has to hold this port itself, so it is skipped where another program already
    // accepts connections on it.
    if (hostPortAccepts(65535))
        GTEST_SKIP() << "another program listens on host port 65535";
    PortHolder other(65535);
    ScriptedGuest guest;
    MapperLog log;
    // There is no port above 65535 to fall back to, so the search ends after one attempt. The
    // summary still counts it as 1 host port for 1 guest port.
    guest.listen({{65535, "top"}});
    EXPECT_TRUE(guest.mapper.autoMappedPorts().empty());
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "AutoPortMap: Failed to find available host port for guest 65535",
                  "AutoPortMap: 1 host port(s) unavailable for 1 guest port(s), tried the next ones",
              }));
}

TEST(AutoPortMapService, GuestListenerIsReachableOnTheHost) {
    TestMachine machine;
    auto client = std::make_shared<PelkoClient>(machine.virtualMachine(), machine.queue());
    // Declared before the mapper, as the event stream is, so that both outlive it.
    PortForwardService forwards(machine.virtualMachine());
    EventStreamService events;
    AutoPortMapService mapper;
    events.start(client);
    mapper.start(&forwards, &events, {});
    mapper.setEnabled(true);

    const auto port = freeHostPort();
    machine.control({{"op", "listen"}, {"port", port}});
    // The listener is opened inside the simulated guest and has to be noticed and reported from
    // there, hence the longer wait.
    ASSERT_TRUE(runMainLoopUntil([&] { return mapper.autoMappedPorts().contains(port); }, 15s));
    EXPECT_EQ(mapper.autoMappedPorts().at(port), port);
    EXPECT_EQ(roundTrip(port), "ping");

    machine.control({{"op", "close"}, {"port", port}});
    EXPECT_TRUE(runMainLoopUntil([&] { return mapper.autoMappedPorts().empty(); }, 15s));
    EXPECT_FALSE(hostPortAccepts(port));
    // The same order as in the scripted guest: the mapper first, then the stream it listens to.
    mapper.stop();
    events.stop();
}

}  // namespace
}  // namespace pelko::helper
