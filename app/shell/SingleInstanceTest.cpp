#include "app/shell/SingleInstance.h"

#include "platform/notify/LateSessionBusTestSupport.h"
#include "platform/notify/PrivateSessionBusTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QUuid>

#include <chrono>
#include <memory>
#include <string>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;
using pelko::testing::LateSessionBus;

QDeadlineTimer aCall() {
    return QDeadlineTimer(platform::sessionBusTimeoutMs);
}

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
    EXPECT_TRUE(second.forwardToRunningInstance({"/VMs/A.PelkoVM", "/VMs/B.PelkoVM"}, aCall()));
    EXPECT_TRUE(second.forwardToRunningInstance({}, aCall()));
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[0], (QStringList{"/VMs/A.PelkoVM", "/VMs/B.PelkoVM"}));
    EXPECT_TRUE(opened[1].isEmpty());

    const QString unowned = "org.pelkovm.test.Nobody" + QUuid::createUuid().toString(QUuid::Id128);
    EXPECT_FALSE(SingleInstance(unowned).forwardToRunningInstance({"/VMs/A.PelkoVM"}, aCall()));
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

// A bus that says nothing of the name by the deadline says nothing of another owner: the library
// starts as it does without a bus, whether or not another holds the name, and the handshake,
// connecting included, is over by one deadline.
struct SilentBusRow {
    const char* name;
    LateSessionBus::Answers answers;
    std::chrono::milliseconds delay;
    bool anotherOwnsTheName;
};

void PrintTo(const SilentBusRow& row, std::ostream* out) {
    *out << row.name;
}

class SingleInstanceOnASilentBus : public ::testing::TestWithParam<SilentBusRow> {};

TEST_P(SingleInstanceOnASilentBus, TheLibraryStartsAsTheOnlyOne) {
    const SilentBusRow& row = GetParam();
    pelko::testing::PrivateSessionBus bus;
    const QString name = "org.pelkovm.test.Instance" + QUuid::createUuid().toString(QUuid::Id128);
    const QString ownerConnection = "single-instance-owner-" + QUuid::createUuid().toString(QUuid::Id128);
    const QString lateConnection = "single-instance-late-" + QUuid::createUuid().toString(QUuid::Id128);
    std::unique_ptr<SingleInstance> owner;
    if (row.anotherOwnsTheName) {
        const auto connection = QDBusConnection::connectToBus(bus.address(), ownerConnection);
        ASSERT_TRUE(connection.isConnected());
        owner = std::make_unique<SingleInstance>(name, nullptr, connection);
        ASSERT_TRUE(owner->claim());
    }
    LateSessionBus late(bus.address(), row.answers, row.delay);

    const QDeadlineTimer handshake(platform::sessionBusTimeoutMs);
    const auto connection = QDBusConnection::connectToBus(late.address(), lateConnection);
    ASSERT_TRUE(connection.isConnected());
    {
        SingleInstance starting(name, nullptr, connection);
        EXPECT_TRUE(starting.claim(handshake));
    }
    QDBusConnection::disconnectFromBus(lateConnection);
    owner.reset();
    QDBusConnection::disconnectFromBus(ownerConnection);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SingleInstanceOnASilentBus,
    ::testing::Values(
        // It answers the Hello, and then nothing.
        SilentBusRow{"HungAlone", LateSessionBus::Answers::helloOnly, 0ms, false},
        SilentBusRow{"HungBesideAnotherOwner", LateSessionBus::Answers::helloOnly, 0ms, true},
        // Each call is answered just within one deadline: the connection takes all of it.
        SilentBusRow{"AnsweringEachCallLateBesideAnotherOwner", LateSessionBus::Answers::late, 4900ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::app
