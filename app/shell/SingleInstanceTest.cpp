#include "app/shell/SingleInstance.h"

#include "platform/notify/PrivateSessionBusTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QUuid>

#include <memory>

namespace pelko::app {
namespace {

TEST(SingleInstance, ASecondInstanceHandsItsPathsToTheFirst) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        if (qEnvironmentVariable("CI") == "true")
            ADD_FAILURE() << "no D-Bus session bus in CI";
        GTEST_SKIP() << "no D-Bus session bus";
    }
    // A name of this test's own, so that a running PelkoVM is not disturbed.
    const QString name = "org.pelkovm.test.Instance" + QUuid::createUuid().toString(QUuid::Id128);
    SingleInstance first(name);
    ASSERT_TRUE(first.claim());
    std::vector<QStringList> opened;
    QObject::connect(&first, &SingleInstance::filesOpened,
                     [&](const QStringList& paths) { opened.push_back(paths); });

    SingleInstance second(name);
    EXPECT_TRUE(second.forwardToRunningInstance({"/VMs/A.PelkoVM", "/VMs/B.PelkoVM"}));
    EXPECT_TRUE(second.forwardToRunningInstance({}));
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[0], (QStringList{"/VMs/A.PelkoVM", "/VMs/B.PelkoVM"}));
    EXPECT_TRUE(opened[1].isEmpty());

    const QString unowned = "org.pelkovm.test.Nobody" + QUuid::createUuid().toString(QUuid::Id128);
    EXPECT_FALSE(SingleInstance(unowned).forwardToRunningInstance({"/VMs/A.PelkoVM"}));
}

// The library's quit gives its name back without waiting: a bus that stopped answering does not
// hold the quit, and once it answers again the name is free for the next start.
TEST(SingleInstance, TheQuitDoesNotWaitOnAStoppedBusAndTheNameIsFreeAfterIt) {
    pelko::testing::PrivateSessionBus bus;
    const QString connectionName = "single-instance-" + QUuid::createUuid().toString(QUuid::Id128);
    const auto connection = QDBusConnection::connectToBus(bus.address(), connectionName);
    ASSERT_TRUE(connection.isConnected());
    auto instance = std::make_unique<SingleInstance>(QString::fromLatin1(SingleInstance::defaultServiceName),
                                                     nullptr, connection);
    ASSERT_TRUE(instance->claim());

    EXPECT_TRUE(bus.returnsWhileStopped([&] { instance.reset(); }));

    // Asked on the same connection, so after the release the quit sent.
    ASSERT_TRUE(connection.interface());
    EXPECT_FALSE(
        connection.interface()->isServiceRegistered(QString::fromLatin1(SingleInstance::defaultServiceName)));
    QDBusConnection::disconnectFromBus(connectionName);
}

}  // namespace
}  // namespace pelko::app
