// `pelkovm-guest ctl` given a VM instead of a runtime folder: the bundle's path, the "~" form or
// the name in ~/VMs all reach the guest started with that bundle's disk; a VM without a running
// guest is refused with a sentence.
#include "peers/guest/GuestLocator.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <fstream>

namespace pelko::guest {
namespace {

namespace fs = std::filesystem;

// `pelkovm-guest ctl TARGET ACTION…` as a person types it: its exit status and standard error.
std::pair<int, QString> ctl(const std::string& target, const QStringList& action) {
    QProcess program;
    program.start(PELKOVM_GUEST_PROGRAM, QStringList{"ctl", QString::fromStdString(target)} + action);
    if (!program.waitForFinished(30000))
        return {-1, "did not finish"};
    return {program.exitCode(), QString::fromUtf8(program.readAllStandardError())};
}

fs::path makeBundle(const fs::path& folder, const std::string& name) {
    const fs::path bundle = folder / (name + ".PelkoVM");
    fs::create_directories(bundle);
    std::ofstream(bundle / "disk.img").close();
    fs::resize_file(bundle / "disk.img", 8 << 20);
    return bundle;
}

TEST(GuestLocator, AVMIsNamedByItsBundleOrItsNameInTheLibrary) {
    testing::GuestProcess guest;
    const fs::path home = guest.scratch() / "home of someone";
    const fs::path dev = makeBundle(home / "VMs", "Dev");
    makeBundle(home / "VMs", "Idle");
    ASSERT_TRUE(guest.start({"--disk", dev / "disk.img"}));
    const pelko::testing::ScopedEnvironment homeVariable("HOME", home.string());

    struct Case {
        const char* what;
        std::string target;
    } cases[] = {
        {"the runtime folder", guest.runtime().string()},
        {"the bundle's path", dev.string()},
        {"the bundle's path with a slash", dev.string() + "/"},
        {"the home form", "~/VMs/Dev.PelkoVM"},
        {"the name in the library", "Dev"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuestLocator::runtimeFolder(c.target), guest.runtime()) << c.what;
        const auto [status, error] = ctl(c.target, {"log", c.what});
        EXPECT_EQ(status, 0) << c.what << ": " << error.toStdString();
    }

    const std::pair<std::string, QString> refused[] = {
        {"Idle", "pelkovm-guest: No running guest has the disk of Idle.\n"},
        {"Gone", "pelkovm-guest: Neither a runtime folder nor a VM: Gone.\n"},
        {"~/VMs/Gone.PelkoVM", "pelkovm-guest: Neither a runtime folder nor a VM: ~/VMs/Gone.PelkoVM.\n"},
    };
    for (const auto& [target, sentence] : refused)
        EXPECT_EQ(ctl(target, {"log", "x"}), std::make_pair(1, sentence)) << target;
}

}  // namespace
}  // namespace pelko::guest
