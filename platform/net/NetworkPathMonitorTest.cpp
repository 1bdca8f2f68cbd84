// The link monitor on injected link messages (state by flags and operational state, other
// interfaces, batches, damaged datagrams, cancel) and on the kernel's own rtnetlink socket.
#include "platform/net/LinkMessageTestSupport.h"
#include "platform/net/NetworkPathMonitor.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <linux/if.h>

#include <mutex>
#include <vector>

namespace pelko::platform {
namespace {

using Status = NetworkPath::Status;
using testing::LinkMessage;
using testing::LinkMessageChannel;

// Collects the updates a monitor delivers on its queue.
class Recorder {
public:
    // The handler keeps a pointer to this recorder, so the recorder must outlive the monitor that
    // calls it.
    NetworkPathMonitor::UpdateHandler handler() {
        return [this](NetworkPath path) {
            const std::lock_guard lock(m_mutex);
            m_statuses.push_back(path.status);
        };
    }
    // Returns all updates so far, which can be more than count, so comparing the whole list also
    // catches an update that should not have come.
    std::vector<Status> waitFor(std::size_t count) {
        pelko::testing::runMainLoopUntil([&] { return statuses().size() >= count; });
        return statuses();
    }
    std::vector<Status> statuses() const {
        const std::lock_guard lock(m_mutex);
        return m_statuses;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Status> m_statuses;
};

constexpr unsigned upRunning = IFF_UP | IFF_RUNNING;
// A message that gives satisfied. Sent after messages that must give no update, it shows when
// those have been dealt with: messages are handled in order, so an update wrongly made from an
// earlier one would stand before it in the list.
const LinkMessage marker{RTM_NEWLINK, "eth7", upRunning, IF_OPER_UP};

struct StatusRow {
    const char* name;
    LinkMessage message;
    Status expected;
};

// A monitor of "eth7" that reads the test's link messages, started on its own queue.
struct InjectedLinks {
    InjectedLinks() {
        monitor.setUpdateHandler(recorder.handler());
        monitor.start(DispatchQueue::makeSerial("test.path-monitor"));
    }
    // The order of these members matters. The monitor is built last, from the channel's end, and
    // destroyed first, which cancels it while the recorder its handler points to still exists.
    LinkMessageChannel channel;
    Recorder recorder;
    NetworkPathMonitor monitor{"eth7", channel.takeMonitorEnd()};
};

class NetworkPathMonitorStatusTest : public ::testing::TestWithParam<StatusRow>, protected InjectedLinks {};
class NetworkPathMonitorTest : public ::testing::Test, protected InjectedLinks {};

TEST_P(NetworkPathMonitorStatusTest, LinkMessageGivesItsStatus) {
    channel.send({GetParam().message});
    EXPECT_EQ(recorder.waitFor(1), std::vector<Status>{GetParam().expected});
}

// Rows that differ in one thing show what decides: OperationalUpButFlagsDown lacks only
// IFF_RUNNING, and Removed keeps the flags and state of a working link, so only its message type
// can make it unsatisfied.
INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkPathMonitorStatusTest,
    ::testing::Values(
        StatusRow{"OperationalUp", {RTM_NEWLINK, "eth7", upRunning, IF_OPER_UP}, Status::satisfied},
        StatusRow{"NoOperationalStateButRunning",
                  {RTM_NEWLINK, "eth7", upRunning, std::nullopt},
                  Status::satisfied},
        StatusRow{
            "UnknownStateButRunning", {RTM_NEWLINK, "eth7", upRunning, IF_OPER_UNKNOWN}, Status::satisfied},
        StatusRow{"UpWithoutCarrier", {RTM_NEWLINK, "eth7", IFF_UP, IF_OPER_DOWN}, Status::unsatisfied},
        StatusRow{"AdministrativelyDown", {RTM_NEWLINK, "eth7", 0, IF_OPER_UNKNOWN}, Status::unsatisfied},
        StatusRow{
            "LowerLayerDown", {RTM_NEWLINK, "eth7", upRunning, IF_OPER_LOWERLAYERDOWN}, Status::unsatisfied},
        StatusRow{
            "OperationalUpButFlagsDown", {RTM_NEWLINK, "eth7", IFF_UP, IF_OPER_UP}, Status::unsatisfied},
        StatusRow{"Dormant", {RTM_NEWLINK, "eth7", upRunning, IF_OPER_DORMANT}, Status::requiresConnection},
        StatusRow{"Removed", {RTM_DELLINK, "eth7", upRunning, IF_OPER_UP}, Status::unsatisfied}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkPathMonitorTest, OnlyTheNamedInterfaceCounts) {
    // One name longer and one shorter than "eth7" with the same beginning: a comparison by prefix
    // would take one of them and report unsatisfied first.
    channel.send({{RTM_NEWLINK, "eth70", 0, IF_OPER_DOWN}, {RTM_NEWLINK, "eth", 0, IF_OPER_DOWN}});
    channel.send({{RTM_DELLINK, "wlan0", 0, std::nullopt}, marker});
    EXPECT_EQ(recorder.waitFor(1), std::vector<Status>{Status::satisfied});
}

TEST_F(NetworkPathMonitorTest, EveryMessageOfABatchIsOneUpdateInOrderRepeatsIncluded) {
    channel.send(
        {{RTM_NEWLINK, "eth7", IFF_UP, IF_OPER_DOWN}, {RTM_NEWLINK, "eth7", IFF_UP, IF_OPER_DOWN}, marker});
    // The first two messages are identical and still give two updates, since nothing merges
    // repeats.
    EXPECT_EQ(recorder.waitFor(3),
              (std::vector<Status>{Status::unsatisfied, Status::unsatisfied, Status::satisfied}));
}

TEST_F(NetworkPathMonitorTest, DamagedDatagramsAreSkipped) {
    // A message claiming more bytes than the datagram holds, a header alone, noise.
    std::string truncated = testing::encodeLinkMessages({{RTM_NEWLINK, "eth7", 0, IF_OPER_DOWN}});
    // The header still claims the full 48 bytes while 40 are left, so NLMSG_OK refuses the message
    // before its attributes are read.
    truncated.resize(truncated.size() - 8);
    channel.sendBytes(truncated);
    std::string headerOnly = testing::encodeLinkMessages({{RTM_NEWLINK, "eth7", 0, IF_OPER_DOWN}});
    headerOnly.resize(NLMSG_HDRLEN);
    // With the length made to fit the datagram, NLMSG_OK accepts the message, and it is the check
    // for a whole ifinfomsg that skips it.
    reinterpret_cast<nlmsghdr*>(headerOnly.data())->nlmsg_len = NLMSG_HDRLEN;
    channel.sendBytes(headerOnly);
    // Read as a header, these bytes claim a length far beyond the 100 present.
    channel.sendBytes(std::string(100, '\xff'));
    channel.send({marker});
    EXPECT_EQ(recorder.waitFor(1), std::vector<Status>{Status::satisfied});
}

TEST_F(NetworkPathMonitorTest, CancelClosesTheSourceAndEndsUpdates) {
    channel.send({marker});
    ASSERT_EQ(recorder.waitFor(1).size(), 1u);

    monitor.cancel();
    // The monitor's end is already closed when cancel returns, so the send fails and sendBytes
    // throws.
    EXPECT_ANY_THROW(channel.send({marker}));
    monitor.cancel();
    EXPECT_EQ(recorder.statuses().size(), 1u);
}

struct KernelRow {
    const char* name;
    const char* interfaceName;
    Status expected;
};

class NetworkPathMonitorKernelTest : public ::testing::TestWithParam<KernelRow> {};

// The first update is the kernel's answer about the interface's present state.
TEST_P(NetworkPathMonitorKernelTest, FirstUpdateIsThePresentState) {
    // Declared before the monitor and so destroyed after it: the monitor's destructor cancels
    // while the handler's recorder still exists.
    Recorder recorder;
    NetworkPathMonitor monitor(GetParam().interfaceName);
    monitor.setUpdateHandler(recorder.handler());
    monitor.start(DispatchQueue::makeSerial("test.path-monitor"));
    const auto statuses = recorder.waitFor(1);
    ASSERT_FALSE(statuses.empty());
    // Only the first update is compared, because the host may change the link during the test and
    // add more.
    EXPECT_EQ(statuses.front(), GetParam().expected);
}

// The loopback row needs the host's "lo" to be up. "pelko-none0" has 11 characters, within the 15
// an interface name can hold, so it is a valid name that is not found; the last row's name is too
// long to be one.
INSTANTIATE_TEST_SUITE_P(Rows, NetworkPathMonitorKernelTest,
                         ::testing::Values(KernelRow{"Loopback", "lo", Status::satisfied},
                                           KernelRow{"NoSuchInterface", "pelko-none0", Status::unsatisfied},
                                           KernelRow{"NameLongerThanAnyInterface",
                                                     "pelko-a-name-far-longer-than-sixteen-bytes",
                                                     Status::unsatisfied}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
