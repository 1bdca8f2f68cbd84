// A center on a session bus that stopped answering (its daemon stopped): nothing it does waits
// for the bus past the deadline, so the library's stop of a VM and its helper's end go on.
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/PrivateSessionBusTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QUuid>

#include <functional>

namespace pelko::platform {
namespace {

using namespace std::chrono_literals;

struct SilentBusRow {
    const char* name;
    std::function<void(DistributedNotificationCenter&)> work;
};

void PrintTo(const SilentBusRow& row, std::ostream* out) {
    *out << row.name;
}

class DistributedNotificationCenterSilentBus : public ::testing::TestWithParam<SilentBusRow> {};

TEST_P(DistributedNotificationCenterSilentBus, ComesBackWhileTheBusIsStopped) {
    testing::PrivateSessionBus bus;
    // A connection of the center's name is made on the private bus first; the center takes it.
    const QString name = "silent-bus-" + QUuid::createUuid().toString(QUuid::Id128);
    ASSERT_TRUE(QDBusConnection::connectToBus(bus.address(), name).isConnected());
    auto center = DistributedNotificationCenter::onConnection(name);

    EXPECT_TRUE(bus.returnsWhileStopped([&] { GetParam().work(*center); }));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DistributedNotificationCenterSilentBus,
    ::testing::Values(
        // The helper's state at a stop, and the library's commands: sent, no answer awaited.
        SilentBusRow{
            "Post", [](DistributedNotificationCenter& center) { center.post("com.pelkovm.helper.stop.42"); }},
        // The library concludes a helper that ended only after this: a silent bus must not hold
        // the row in its last state.
        SilentBusRow{"AfterPendingDeliveries",
                     [](DistributedNotificationCenter& center) {
                         bool called = false;
                         center.afterPendingDeliveries([&called] { called = true; });
                         EXPECT_TRUE(pelko::testing::runMainLoopUntil([&called] { return called; }, 60s));
                     }},
        // Asked on the main thread for every helper's first state.
        SilentBusRow{"ProcessIdOfSender",
                     [](DistributedNotificationCenter& center) {
                         EXPECT_EQ(center.processIdOfSender(":1.1"), std::nullopt);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
