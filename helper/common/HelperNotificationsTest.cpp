/*
 * Pins down the notification names and the payload as literal values, because two separate
 * processes have to agree on them; a change in a prefix, in the hash or in a key fails here.
 */
#include "helper/common/HelperNotifications.h"

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

// The expected number follows from starting at 5381 and taking hash * 33 + byte for each
// character: 'a' gives 177670, 'b' gives 5863208 and 'c' gives 193485963.
TEST(HelperNotifications, NamesEndInTheHashOfTheBundlePath) {
    EXPECT_EQ(HelperNotifications::stateName("abc"), "com.pelkovm.helper.state.193485963");
    EXPECT_EQ(HelperNotifications::stopName("abc"), "com.pelkovm.helper.stop.193485963");
    EXPECT_EQ(HelperNotifications::suspendName("abc"), "com.pelkovm.helper.suspend.193485963");
    EXPECT_EQ(HelperNotifications::terminateName("abc"), "com.pelkovm.helper.terminate.193485963");
    EXPECT_EQ(HelperNotifications::activateName("abc"), "com.pelkovm.helper.activate.193485963");
    EXPECT_EQ(HelperNotifications::stateName(""), "com.pelkovm.helper.state.5381");
    // An unstandardized form of the same path names another helper.
    EXPECT_NE(HelperNotifications::stopName("/VMs/Work.PelkoVM"),
              HelperNotifications::stopName("/VMs/Work.PelkoVM/"));
}

TEST(HelperNotifications, StateUserInfoCarriesTheErrorOnlyWhenGiven) {
    const auto running =
        HelperNotifications::stateUserInfo("running", "/VMs/Work.PelkoVM", 4242, std::nullopt);
    // QVariantMap keeps its keys sorted, hence the alphabetical order; comparing the full list
    // also shows that no "error" key is there.
    EXPECT_EQ(running.keys(), (QStringList{"bundlePath", "pid", "state"}));
    EXPECT_EQ(running.value("state").toString(), "running");
    EXPECT_EQ(running.value("bundlePath").toString(), "/VMs/Work.PelkoVM");
    EXPECT_EQ(running.value("pid").metaType().id(), QMetaType::Int);
    EXPECT_EQ(running.value("pid").toInt(), 4242);

    const auto failed = HelperNotifications::stateUserInfo("failed", "/VMs/Work.PelkoVM", 4242, "It broke.");
    EXPECT_EQ(failed.value("error").toString(), "It broke.");
}

}  // namespace
}  // namespace pelko::helper
