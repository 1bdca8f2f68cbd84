#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

#include <unistd.h>

#include <vector>

using namespace pelko::platform;
using namespace std::chrono_literals;

namespace {

// Without a bus the layer can't be tested; in CI that is a failure, not a skip.
bool requireSessionBus() {
    if (QDBusConnection::sessionBus().isConnected())
        return true;
    if (qEnvironmentVariable("CI") == "true")
        ADD_FAILURE() << "no D-Bus session bus in CI";
    return false;
}

}  // namespace

TEST(DistributedNotificationCenter, DeliversNameAndUserInfoToObserversOfThatNameInAnotherConnection) {
    if (!requireSessionBus())
        GTEST_SKIP() << "no D-Bus session bus";
    auto& poster = DistributedNotificationCenter::defaultCenter();
    auto receiver = DistributedNotificationCenter::onConnection("second-process");

    std::vector<DistributedNotification> received;
    int otherNameCount = 0;
    receiver->addObserver("com.pelkovm.helper.state.42",
                          [&](const DistributedNotification& n) { received.push_back(n); });
    receiver->addObserver("com.pelkovm.helper.state.43",
                          [&](const DistributedNotification&) { ++otherNameCount; });

    poster.post(
        "com.pelkovm.helper.state.42",
        {{"state", QString("running")}, {"bundlePath", QString("/vms/a.PelkoVM")}, {"pid", qint32(1234)}});
    poster.post("com.pelkovm.helper.stop.42");

    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !received.empty(); }));
    pelko::testing::runMainLoopUntil([] { return false; }, 100ms);  // let any stray delivery arrive
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].userInfo.value("state").toString(), "running");
    EXPECT_EQ(received[0].userInfo.value("bundlePath").toString(), "/vms/a.PelkoVM");
    EXPECT_EQ(received[0].userInfo.value("pid").metaType().id(), QMetaType::Int);
    EXPECT_EQ(received[0].userInfo.value("pid").toInt(), 1234);
    EXPECT_EQ(otherNameCount, 0);
}

TEST(DistributedNotificationCenter, RemovedObserversHearNothingAndThePosterHearsItself) {
    if (!requireSessionBus())
        GTEST_SKIP() << "no D-Bus session bus";
    auto& center = DistributedNotificationCenter::defaultCenter();
    int kept = 0;
    int removed = 0;
    center.addObserver("com.pelkovm.test.self", [&](const DistributedNotification&) { ++kept; });
    const auto token =
        center.addObserver("com.pelkovm.test.self", [&](const DistributedNotification&) { ++removed; });
    center.removeObserver(token);
    center.post("com.pelkovm.test.self");
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return kept == 1; }));
    EXPECT_EQ(removed, 0);
}

TEST(DistributedNotificationCenter, NamesThePostersConnectionWhichResolvesToItsProcess) {
    if (!requireSessionBus())
        GTEST_SKIP() << "no D-Bus session bus";
    auto& receiver = DistributedNotificationCenter::defaultCenter();
    auto poster = DistributedNotificationCenter::onConnection("posting-process");
    std::vector<DistributedNotification> received;
    receiver.addObserver("com.pelkovm.test.sender",
                         [&](const DistributedNotification& n) { received.push_back(n); });
    poster->post("com.pelkovm.test.sender");
    // The post leaves through the poster's own connection, which sends on a thread of its own; a
    // round trip on that connection is the bus's word that it took the post, as a posting process
    // that has ended has had its posts taken.
    bool posted = false;
    poster->afterPendingDeliveries([&] { posted = true; });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return posted; }));

    bool flushed = false;
    receiver.afterPendingDeliveries([&] { flushed = true; });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return flushed; }));
    // Everything posted before the flush was asked for has been delivered by the time it answers.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sender, QDBusConnection("posting-process").baseService());
    EXPECT_NE(received[0].sender, QDBusConnection::sessionBus().baseService());
    EXPECT_EQ(receiver.processIdOfSender(received[0].sender), qint64(::getpid()));
    EXPECT_EQ(receiver.processIdOfSender(QString()), std::nullopt);
    EXPECT_EQ(receiver.processIdOfSender(":1.999999"), std::nullopt);
}
