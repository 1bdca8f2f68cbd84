// The real helper on a session bus that stops answering (its daemon stopped): a SIGTERM, as at a
// logout or from `quenby stop`, ends the helper and its guest without waiting on the bus.
#include "helper/runtime/HelperProcessTestSupport.h"
#include "platform/notify/PrivateSessionBusTestSupport.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/ProcessStat.h"
#include "platform/virt/ProcessTree.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing::HelperProcess;
using helper::testing::HelperSandbox;

// The helper's descendants: its guest, the guest's warden and what runs in the guest.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<pid_t> found;
    for (const platform::ProcessEntry& process : platform::ProcessTree::below(root))
        found.push_back(process.pid);
    return found;
}

bool ended(pid_t pid) {
    const auto stat = platform::readProcessStat(fs::path("/proc") / std::to_string(pid) / "stat");
    // A missing stat entry means the process is gone. A zombie (Z) has finished too and merely
    // waits for its parent to reap it, so it must not hold up the wait.
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

struct SilentBusRow {
    const char* name;
    // The bus is stopped before the helper starts, else once its VM runs.
    bool stoppedBeforeTheStart;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const SilentBusRow& row, std::ostream* out) {
    *out << row.name;
}

class HelperSilentBusTest : public ::testing::TestWithParam<SilentBusRow> {
protected:
    // Built anew for each row and destroyed after the test body's locals, so the helper is gone
    // before its folder is.
    HelperSandbox m_sandbox;
};

TEST_P(HelperSilentBusTest, ASignalEndsTheHelperAndItsGuestWithoutWaitingOnTheBus) {
    const auto& row = GetParam();
    // Made before the private bus exists, so quenby never depends on the bus that gets stopped.
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    pelko::testing::PrivateSessionBus bus;
    auto environment = m_sandbox.helperEnvironment({"OK"});
    // Only the helper's environment is pointed at the private bus.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    if (row.stoppedBeforeTheStart)
        bus.stop();
    HelperProcess helper(m_sandbox, {"--vm-bundle", QString::fromStdString(bundle.string())}, {"OK"},
                         helper::testing::buildProgram("PelkoVMHelper"), environment);
    // Readiness is read from the printed output, since a stopped bus cannot carry the state posts.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return helper.output().contains("PelkoVMHelper: VM 'Work' is now running"); }, 60s))
        << helper.output().toStdString();
    // Taken while the helper lives: once it ends, its children get another parent and can no
    // longer be found below it.
    const auto guest = descendantsOf(pid_t(helper.pid()));
    ASSERT_FALSE(guest.empty()) << "the VM runs a guest";

    const auto allEnded = [&] {
        if (!ended(pid_t(helper.pid())))
            return false;
        for (const pid_t pid : guest)
            if (!ended(pid))
                return false;
        return true;
    };
    // In the row that starts with a working bus, this is where the bus stops.
    EXPECT_TRUE(bus.returnsWhileStopped([&] {
        helper.sendSignal(SIGTERM);
        EXPECT_TRUE(pelko::testing::runMainLoopUntil(allEnded, 60s));
    })) << helper.output().toStdString();
    // An empty result, from a timeout or a death by the signal itself, differs from 0 and fails
    // here as well.
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave")) << "the signal's quit suspends the VM";
    // In the other row the bus still answered at the start, so this message is not expected there.
    if (row.stoppedBeforeTheStart) {
        EXPECT_TRUE(
            helper.output().contains("PelkoVMHelper: Notifications are unavailable: The session bus is "
                                     "not available: it did not answer within 5 s."))
            << helper.output().toStdString();
    }
}

// The row's name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, HelperSilentBusTest,
                         ::testing::Values(SilentBusRow{"StoppedWhileTheVMRuns", false},
                                           SilentBusRow{"StoppedBeforeTheHelperStarts", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
