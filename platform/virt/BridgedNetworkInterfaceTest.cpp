// The bridgeable interfaces are the host's own, loopback excepted, checked
// against the kernel's view in /sys/class/net.
#include "platform/virt/BridgedNetworkInterface.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>

#include <net/if.h>

#include <set>

namespace pelko::platform {
namespace {

// Builds the expected names from the sysfs flags files, then walks the result of
// networkInterfaces() once, collecting names and checking display names and order on the way.
TEST(BridgedNetworkInterfaceTest, ListsTheHostsInterfacesWithoutLoopback) {
    std::set<std::string> expected;
    bool sawLoopback = false;
    for (const QString& name : QDir("/sys/class/net").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile flagsFile("/sys/class/net/" + name + "/flags");
        ASSERT_TRUE(flagsFile.open(QIODevice::ReadOnly));
        // The file holds hexadecimal text: 0x9, for example, has the IFF_LOOPBACK bit 0x8 set,
        // while 0x1003 does not.
        const unsigned flags = flagsFile.readAll().trimmed().toUInt(nullptr, 16);
        if (flags & IFF_LOOPBACK)
            sawLoopback = true;
        else
            expected.insert(name.toStdString());
    }
    ASSERT_TRUE(sawLoopback) << "the host has no loopback interface to leave out";

    const auto interfaces = BridgedNetworkInterface::networkInterfaces();
    std::set<std::string> listed;
    // Kernel indexes start at 1, so zero lets the first interface pass, while the 0 that
    // if_nametoindex gives for an unknown name fails.
    unsigned previousIndex = 0;
    for (const auto& interface : interfaces) {
        listed.insert(interface.identifier());
        ASSERT_TRUE(interface.localizedDisplayName());
        EXPECT_FALSE(interface.localizedDisplayName()->empty());
        const unsigned index = ::if_nametoindex(interface.identifier().c_str());
        EXPECT_GT(index, previousIndex) << "interfaces come in the kernel's index order";
        previousIndex = index;
    }
    EXPECT_EQ(listed, expected);
    // The set swallows duplicates, so equal sizes show that no interface was listed twice.
    EXPECT_EQ(listed.size(), interfaces.size());
}

}  // namespace
}  // namespace pelko::platform
