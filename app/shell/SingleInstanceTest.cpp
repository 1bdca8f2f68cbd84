#include "app/shell/SingleInstance.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QUuid>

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

}  // namespace
}  // namespace pelko::app
