// The bridge monitor on a machine with a bridged network card, with the host link's messages
// injected: what each sequence of link reports does to the card and what it prints.
#include "helper/services/BridgeMonitorService.h"
#include "platform/net/LinkMessageTestSupport.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/BridgedNetworkInterface.h"
#include "platform/virt/VirtTestSupport.h"
#include "platform/virt/VirtualMachine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace pelko::helper {
namespace {

using platform::BridgedNetworkDeviceAttachment;
using platform::BridgedNetworkInterface;
using platform::DispatchQueue;
using platform::testing::LinkMessage;
using platform::testing::LinkMessageChannel;
using Lines = std::vector<std::string>;

// The monitor's lines on standard output, read back while the test runs (it prints from the VM's
// queue too); everything else printed meanwhile (the test's own failures) goes on to the real
// standard output.
class StdoutLines {
public:
    StdoutLines() {
        std::fflush(stdout);
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("No pipe for standard output.");
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_pipe[1], STDOUT_FILENO);
    }
    ~StdoutLines() {
        lines();
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        std::fwrite(m_passedOn.data(), 1, m_passedOn.size(), stdout);
    }
    Lines lines() {
        std::fflush(stdout);
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(m_pipe[0], buffer, sizeof(buffer))) > 0)
            m_pending.append(buffer, static_cast<std::size_t>(count));
        for (auto end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (line.starts_with("[BridgeMonitorService]"))
                m_lines.push_back(std::move(line));
            else
                m_passedOn += line + "\n";
        }
        return m_lines;
    }
    Lines waitForLines(std::size_t count) {
        pelko::testing::runMainLoopUntil([&] { return lines().size() >= count; });
        return lines();
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
    std::string m_pending;
    std::string m_passedOn;
    Lines m_lines;
};

enum class Link { up, down, dormant };

LinkMessage report(const std::string& name, Link link) {
    switch (link) {
        case Link::up:
            return {RTM_NEWLINK, name, IFF_UP | IFF_RUNNING, IF_OPER_UP};
        case Link::down:
            return {RTM_NEWLINK, name, IFF_UP, IF_OPER_DOWN};
        case Link::dormant:
            break;
    }
    return {RTM_NEWLINK, name, IFF_UP | IFF_RUNNING, IF_OPER_DORMANT};
}

// A machine (not started) whose first network card is bridged to the interface.
class BridgedMachine {
public:
    explicit BridgedMachine(const std::string& interfaceIdentifier, bool withCard = true) {
        auto configuration = platform::testing::makeValidConfiguration(m_folder.path().toStdString());
        if (withCard) {
            auto card = std::make_shared<platform::VirtioNetworkDeviceConfiguration>();
            card->setAttachment(std::make_shared<BridgedNetworkDeviceAttachment>(
                BridgedNetworkInterface(interfaceIdentifier, interfaceIdentifier)));
            configuration->setNetworkDevices({card});
        }
        m_queue = DispatchQueue::makeSerial("pelkovm.helper.bridge-test");
        m_machine = std::make_shared<platform::VirtualMachine>(configuration, m_queue);
    }
    const std::shared_ptr<platform::VirtualMachine>& vm() const { return m_machine; }
    const std::shared_ptr<DispatchQueue>& queue() const { return m_queue; }
    // The card's attachment as the machine's queue sees it: the bridged interface, "" without one.
    std::optional<std::string> attachedInterface() const {
        return m_queue->sync([&]() -> std::optional<std::string> {
            const auto attachment = m_machine->networkDevices().front()->attachment();
            if (!attachment)
                return std::nullopt;
            const auto* bridged = dynamic_cast<const BridgedNetworkDeviceAttachment*>(attachment.get());
            return bridged ? bridged->interface().identifier() : "(not bridged)";
        });
    }

private:
    QTemporaryDir m_folder;
    std::shared_ptr<DispatchQueue> m_queue;
    std::shared_ptr<platform::VirtualMachine> m_machine;
};

// The first interface the host offers for bridging; the monitor re-bridges only to a real one.
std::optional<std::string> hostInterface() {
    const auto interfaces = BridgedNetworkInterface::networkInterfaces();
    if (interfaces.empty())
        return std::nullopt;
    return interfaces.front().identifier();
}

const std::string cleared = "[BridgeMonitorService] Cleared attachment (link-down)";
std::string reassigned(const std::string& name) {
    return "[BridgeMonitorService] Reassigned bridged attachment (link-up) on '" + name + "'";
}
std::string monitoring(const std::string& name) {
    return "[BridgeMonitorService] Monitoring host network for bridge interface '" + name + "'";
}

struct Row {
    const char* name;
    std::vector<Link> reports;
    // The lines after the monitoring line; "@" stands for the interface's name.
    Lines lines;
    bool downAtEnd;
    bool attachedAtEnd;
};

class BridgeMonitorServiceTest : public ::testing::TestWithParam<Row> {};

TEST_P(BridgeMonitorServiceTest, EachLinkChangeActsExactlyOnce) {
    const auto interface = hostInterface();
    if (!interface)
        GTEST_SKIP() << "This host offers no interface to bridge to.";
    const auto& row = GetParam();
    Lines expected{monitoring(*interface)};
    for (const auto& line : row.lines)
        expected.push_back(line == "@" ? reassigned(*interface) : line);

    BridgedMachine machine(*interface);
    LinkMessageChannel channel;
    StdoutLines output;
    BridgeMonitorService service(machine.vm(), machine.queue(), *interface, [&](const std::string& name) {
        return std::make_unique<platform::NetworkPathMonitor>(name, channel.takeMonitorEnd());
    });
    service.start();
    for (const auto link : row.reports)
        channel.send({report(*interface, link)});
    // Another interface's reports are not this link's.
    channel.send({report(*interface + "x", Link::down)});

    // Then one more change, whose line says that every report before it has been handled.
    output.waitForLines(expected.size());
    EXPECT_EQ(machine.attachedInterface(), row.attachedAtEnd ? interface : std::nullopt);
    EXPECT_EQ(service.wasUnsatisfied(), row.downAtEnd);
    channel.send({report(*interface, row.downAtEnd ? Link::up : Link::down)});
    expected.push_back(row.downAtEnd ? reassigned(*interface) : cleared);
    EXPECT_EQ(output.waitForLines(expected.size()), expected);

    service.stop();
    expected.push_back("[BridgeMonitorService] Stopped");
    EXPECT_EQ(output.lines(), expected);
    EXPECT_EQ(service.wasUnsatisfied(), !row.downAtEnd);
    // Stopped: the link's messages reach no one.
    EXPECT_ANY_THROW(channel.send({report(*interface, Link::down)}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeMonitorServiceTest,
    ::testing::Values(
        Row{"OnlineAtStart", {Link::up}, {}, false, true},
        Row{"OfflineThenOnline", {Link::down, Link::up}, {cleared, "@"}, false, true},
        Row{"TwoOfflineReports", {Link::down, Link::down}, {cleared}, true, false},
        Row{"RepeatedOnlineReports", {Link::down, Link::up, Link::up}, {cleared, "@"}, false, true},
        Row{"DormantCountsAsDown", {Link::dormant, Link::up}, {cleared, "@"}, false, true},
        Row{"DormantThenDown", {Link::dormant, Link::down}, {cleared}, true, false},
        Row{"TwoOutages",
            {Link::down, Link::down, Link::up, Link::down, Link::up},
            {cleared, "@", cleared, "@"},
            false,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// The adapter was unplugged while the link was down: the recovery finds no interface, leaves the
// card without a cable, and the next online report does nothing until the link goes down again.
TEST(BridgeMonitorServiceGoneTest, VanishedInterfaceLeavesTheCardUnplugged) {
    const std::string gone = "pelko-gone0";
    const std::string noLonger = "[BridgeMonitorService] Bridge interface '" + gone + "' no longer available";
    BridgedMachine machine(gone);
    LinkMessageChannel channel;
    StdoutLines output;
    BridgeMonitorService service(machine.vm(), machine.queue(), gone, [&](const std::string& name) {
        return std::make_unique<platform::NetworkPathMonitor>(name, channel.takeMonitorEnd());
    });
    service.start();
    channel.send({report(gone, Link::down)});
    channel.send({report(gone, Link::up)});
    channel.send({report(gone, Link::up)});
    channel.send({report(gone, Link::down)});
    // The clears print from the VM's queue, the missing interface from the main thread: the
    // first two lines after the monitoring line come in either order.
    auto lines = output.waitForLines(4);
    ASSERT_EQ(lines.size(), 4u);
    std::sort(lines.begin() + 1, lines.begin() + 3);
    EXPECT_EQ(lines, (Lines{monitoring(gone), noLonger, cleared, cleared}));
    EXPECT_EQ(machine.attachedInterface(), std::nullopt);
    service.stop();
}

TEST(BridgeMonitorServiceNoCardTest, MachineWithoutNetworkCardIsReported) {
    const std::string name = "eth9";
    const std::string noDevice = "[BridgeMonitorService] No network device found on VM";
    BridgedMachine machine(name, false);
    LinkMessageChannel channel;
    StdoutLines output;
    BridgeMonitorService service(machine.vm(), machine.queue(), name, [&](const std::string& interface) {
        return std::make_unique<platform::NetworkPathMonitor>(interface, channel.takeMonitorEnd());
    });
    service.start();
    channel.send({report(name, Link::down)});
    channel.send({report(name, Link::up)});
    const Lines expected{monitoring(name), noDevice, noDevice};
    EXPECT_EQ(output.waitForLines(expected.size()), expected);
    EXPECT_FALSE(service.wasUnsatisfied());
    service.stop();
}

// The monitor the helper gets asks the kernel about the interface at start: one the host does not
// have is a link that is down.
TEST(BridgeMonitorServiceKernelTest, InterfaceTheHostLacksIsDownFromTheStart) {
    const std::string missing = "pelko-none0";
    BridgedMachine machine(missing);
    StdoutLines output;
    BridgeMonitorService service(machine.vm(), machine.queue(), missing);
    service.start();
    EXPECT_EQ(output.waitForLines(2), (Lines{monitoring(missing), cleared}));
    EXPECT_EQ(machine.attachedInterface(), std::nullopt);
    EXPECT_TRUE(service.wasUnsatisfied());
    service.stop();
}

}  // namespace
}  // namespace pelko::helper
