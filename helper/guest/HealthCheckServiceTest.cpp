// The presence monitor against a scripted agent (each connection a socket pair whose guest end the
// test holds) and against the simulated guest, with its waits shortened.
#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/HealthCheckService.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <set>
#include <thread>

namespace pelko::helper {
namespace {

using namespace testing;
using kit::GuestToolsStatus;
using pelko::testing::runMainLoopUntil;
using namespace std::chrono_literals;

constexpr HealthCheckService::Timing shortTiming{50ms, 10min, 5000ms};

// The agent's side of port 5002: greets (unless told not to), then holds each connection open,
// dropping what arrives, until it quits or the host closes.
class PresenceAgent {
public:
    std::string greeting = "PelkoTools 1.0.0\n";
    // What the agent sends some time after its greeting.
    std::string chatter;

    SocketPairDevice::Handler handler() {
        return [this](std::uint32_t, TestFd fd) {
            ++m_connections;
            if (greeting.empty())
                return;
            platform::DescriptorIO::writeAll(fd.get(), greeting);
            {
                std::lock_guard lock(m_mutex);
                m_open.insert(fd.get());
            }
            if (!chatter.empty())
                platform::DescriptorIO::writeAll(fd.get(), chatter);
            char sink[256];
            while (platform::DescriptorIO::readSome(fd.get(), sink, sizeof sink) > 0) {
            }
            ++m_ended;
            std::lock_guard lock(m_mutex);
            m_open.erase(fd.get());
        };
    }
    // The agent quits: every connection ends.
    void quit() {
        std::lock_guard lock(m_mutex);
        for (const int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
    }
    int connections() const { return m_connections; }
    // Connections the host ended or that the agent quit.
    int ended() const { return m_ended; }

private:
    std::mutex m_mutex;
    std::set<int> m_open;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_ended{0};
};

// The statuses the monitor went through, a repeated one counted once.
class StatusTrail {
public:
    explicit StatusTrail(HealthCheckService& service) {
        QObject::connect(&service, &HealthCheckService::statusChanged, &m_context,
                         [this](GuestToolsStatus status) {
                             if (m_trail.empty() || m_trail.back() != status)
                                 m_trail.push_back(status);
                         });
    }
    const std::vector<GuestToolsStatus>& trail() const { return m_trail; }

private:
    std::vector<GuestToolsStatus> m_trail;
    QObject m_context;
};

struct Monitored {
    explicit Monitored(HealthCheckService::Timing timing = shortTiming)
        : device(std::make_shared<SocketPairDevice>(agent.handler())),
          client(std::make_shared<PelkoClient>([d = device] { return PelkoClient::SocketDevices{d}; },
                                               platform::DispatchQueue::makeSerial("pelkovm.helper.test"))),
          service(timing),
          trail(service) {}

    bool waitFor(GuestToolsStatus status) {
        return runMainLoopUntil([&] { return service.status() == status; });
    }

    PresenceAgent agent;
    std::shared_ptr<SocketPairDevice> device;
    std::shared_ptr<PelkoClient> client;
    HealthCheckService service;
    StatusTrail trail;
};

TEST(HealthCheckServiceTest, ConnectsOnTheGreetingAndReconnectsWhenTheAgentReturns) {
    Monitored m;
    EXPECT_EQ(m.service.status(), GuestToolsStatus::connecting);
    m.service.start(m.client);
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::connected));
    EXPECT_TRUE(m.service.isConnected());
    EXPECT_FALSE(m.service.notFoundDeadline());

    // Whether the monitor gave itself a deadline when it lost the agent, seen as it says so.
    std::optional<bool> deadlineOnLoss;
    QObject context;
    QObject::connect(&m.service, &HealthCheckService::statusChanged, &context, [&](GuestToolsStatus status) {
        if (status == GuestToolsStatus::connecting && !deadlineOnLoss)
            deadlineOnLoss = m.service.notFoundDeadline().has_value();
    });
    m.agent.quit();
    // The way back may pass through "connecting" between two looks at the status on a loaded
    // machine, so the road is read from the trail of every change.
    ASSERT_TRUE(runMainLoopUntil([&] { return m.trail.trail().size() >= 4; }, std::chrono::seconds(60)));
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::connected));
    EXPECT_EQ(m.agent.connections(), 2);
    EXPECT_EQ(m.trail.trail(), (std::vector{GuestToolsStatus::connecting, GuestToolsStatus::connected,
                                            GuestToolsStatus::connecting, GuestToolsStatus::connected}));
    EXPECT_EQ(m.device->ports(), (std::vector<std::uint32_t>{5002, 5002}));
    EXPECT_EQ(deadlineOnLoss, true);
    EXPECT_FALSE(m.service.notFoundDeadline());
    m.service.stop();
}

TEST(HealthCheckServiceTest, AnAgentThatNeverGreetsIsNotFoundAfterTheDeadline) {
    Monitored m({50ms, 300ms, 5000ms});
    m.agent.greeting.clear();
    // How many attempts the agent had seen when the monitor gave up: a loaded machine may make
    // fewer before the deadline, never none.
    int connectionsAtNotFound = -1;
    std::chrono::steady_clock::duration givenUpAfter{};
    const auto started = std::chrono::steady_clock::now();
    QObject context;
    QObject::connect(&m.service, &HealthCheckService::statusChanged, &context, [&](GuestToolsStatus status) {
        if (status == GuestToolsStatus::notFound && connectionsAtNotFound < 0) {
            connectionsAtNotFound = m.agent.connections();
            givenUpAfter = std::chrono::steady_clock::now() - started;
        }
    });
    m.service.start(m.client);
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::notFound));
    EXPECT_GE(connectionsAtNotFound, 1);
    EXPECT_GE(givenUpAfter, 300ms);  // not before the deadline
    EXPECT_EQ(m.trail.trail(), (std::vector{GuestToolsStatus::connecting, GuestToolsStatus::notFound}));
    // Not final: the attempts go on.
    const int seen = m.agent.connections();
    ASSERT_TRUE(runMainLoopUntil([&] { return m.agent.connections() > seen; }));
    EXPECT_EQ(m.service.status(), GuestToolsStatus::notFound);
    m.service.stop();
}

TEST(HealthCheckServiceTest, NotFoundGivesWayToALateGreeting) {
    Monitored m({50ms, 200ms, 5000ms});
    m.device->refuseConnections(true);
    m.service.start(m.client);
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::notFound));
    m.device->refuseConnections(false);
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::connected));
    EXPECT_EQ(m.trail.trail(), (std::vector{GuestToolsStatus::connecting, GuestToolsStatus::notFound,
                                            GuestToolsStatus::connected}));
    m.service.stop();
}

TEST(HealthCheckServiceTest, ALongGreetingAndLaterChatterKeepItConnected) {
    Monitored m({50ms, 10min, 20ms});
    m.agent.greeting = std::string(600, 'g');
    m.agent.chatter = "still here\n";
    m.service.start(m.client);
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::connected));
    // Several watch wake-ups pass without a change.
    runMainLoopUntil([] { return false; }, 200ms);
    EXPECT_EQ(m.trail.trail(), (std::vector{GuestToolsStatus::connecting, GuestToolsStatus::connected}));
    EXPECT_EQ(m.agent.connections(), 1);
    m.service.stop();
}

TEST(HealthCheckServiceTest, StopEndsTheConnectionAndTheLoop) {
    Monitored m;
    m.service.start(m.client);
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::connected));
    m.service.stop();
    EXPECT_EQ(m.service.status(), GuestToolsStatus::connecting);
    EXPECT_FALSE(m.service.notFoundDeadline());
    ASSERT_TRUE(runMainLoopUntil([&] { return m.agent.ended() == 1; }));
    runMainLoopUntil([] { return false; }, 300ms);
    EXPECT_EQ(m.agent.connections(), 1);
    EXPECT_EQ(m.service.status(), GuestToolsStatus::connecting);
}

TEST(HealthCheckServiceTest, StartingAgainReplacesTheLoopAndTheDeadline) {
    Monitored m({50ms, 10min, 5000ms});
    m.device->refuseConnections(true);
    m.service.start(m.client);
    ASSERT_TRUE(runMainLoopUntil([&] { return m.device->connectCount() >= 2; }));
    const auto firstDeadline = *m.service.notFoundDeadline();
    m.service.start(m.client);
    EXPECT_GT(*m.service.notFoundDeadline(), firstDeadline);
    m.device->refuseConnections(false);
    ASSERT_TRUE(m.waitFor(GuestToolsStatus::connected));
    // One loop only: the greeted connection is the one connection held.
    runMainLoopUntil([] { return false; }, 200ms);
    EXPECT_EQ(m.agent.connections(), 1);
    m.service.stop();
}

TEST(HealthCheckServiceTest, AClientWithoutAMachineIsNeverFound) {
    HealthCheckService service({50ms, 200ms, 5000ms});
    service.start(std::make_shared<PelkoClient>(std::shared_ptr<platform::VirtualMachine>(), nullptr));
    ASSERT_TRUE(runMainLoopUntil([&] { return service.status() == GuestToolsStatus::notFound; }));
    service.stop();
    EXPECT_EQ(service.status(), GuestToolsStatus::connecting);
}

TEST(HealthCheckServiceGuestTest, FollowsTheAgentOfARunningMachine) {
    TestMachine machine;
    HealthCheckService service(shortTiming);
    StatusTrail trail(service);
    service.start(std::make_shared<PelkoClient>(machine.virtualMachine(), machine.queue()));
    ASSERT_TRUE(runMainLoopUntil([&] { return service.status() == GuestToolsStatus::connected; }));

    machine.control({{"op", "agent"}, {"enabled", false}});
    ASSERT_TRUE(runMainLoopUntil([&] { return service.status() == GuestToolsStatus::connecting; }));
    machine.control({{"op", "agent"}, {"enabled", true}});
    ASSERT_TRUE(runMainLoopUntil([&] { return service.status() == GuestToolsStatus::connected; }));
    EXPECT_EQ(trail.trail(), (std::vector{GuestToolsStatus::connecting, GuestToolsStatus::connected,
                                          GuestToolsStatus::connecting, GuestToolsStatus::connected}));
    service.stop();
}

}  // namespace
}  // namespace pelko::helper
