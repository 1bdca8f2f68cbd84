// The real helper on a session bus that stops answering (its daemon stopped): a SIGTERM, as at a
// logout or from `quenby stop`, ends the helper and its guest without waiting on the bus.
#include "helper/runtime/HelperProcessTestSupport.h"
#include "platform/notify/PrivateSessionBusTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing::HelperProcess;
using helper::testing::HelperSandbox;

// The parent and the state of every process, from /proc.
struct ProcessEntry {
    pid_t parent = 0;
    char state = '?';
};

std::map<pid_t, ProcessEntry> processTable() {
    std::map<pid_t, ProcessEntry> table;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name may hold spaces and parentheses: the fields follow its last ')'.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        ProcessEntry process;
        fields >> process.state >> process.parent;
        table[pid_t(std::stol(name))] = process;
    }
    return table;
}

// The helper's descendants: its guest, the guest's warden and what runs in the guest.
std::vector<pid_t> descendantsOf(pid_t root) {
    const auto table = processTable();
    std::vector<pid_t> found{root};
    for (std::size_t next = 0; next < found.size(); ++next)
        for (const auto& [pid, process] : table)
            if (process.parent == found[next])
                found.push_back(pid);
    found.erase(found.begin());
    return found;
}

bool ended(pid_t pid) {
    const auto table = processTable();
    const auto process = table.find(pid);
    return process == table.end() || process->second.state == 'Z';
}

struct SilentBusRow {
    const char* name;
    // The bus is stopped before the helper starts, else once its VM runs.
    bool stoppedBeforeTheStart;
};

void PrintTo(const SilentBusRow& row, std::ostream* out) {
    *out << row.name;
}

class HelperSilentBusTest : public ::testing::TestWithParam<SilentBusRow> {
protected:
    HelperSandbox m_sandbox;
};

TEST_P(HelperSilentBusTest, ASignalEndsTheHelperAndItsGuestWithoutWaitingOnTheBus) {
    const auto& row = GetParam();
    const auto bundle = m_sandbox.makeInstalledVM("Work");
    pelko::testing::PrivateSessionBus bus;
    auto environment = m_sandbox.helperEnvironment({"OK"});
    environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    if (row.stoppedBeforeTheStart)
        bus.stop();
    HelperProcess helper(m_sandbox, {"--vm-bundle", QString::fromStdString(bundle.string())}, {"OK"},
                         helper::testing::buildProgram("PelkoVMHelper"), environment);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return helper.output().contains("PelkoVMHelper: VM 'Work' is now running"); }, 60s))
        << helper.output().toStdString();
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
    EXPECT_TRUE(bus.returnsWhileStopped([&] {
        helper.sendSignal(SIGTERM);
        EXPECT_TRUE(pelko::testing::runMainLoopUntil(allEnded, 60s));
    })) << helper.output().toStdString();
    EXPECT_EQ(helper.waitForExit(), 0) << helper.output().toStdString();
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_TRUE(fs::exists(bundle / "suspend.vzvmsave")) << "the signal's quit suspends the VM";
    if (row.stoppedBeforeTheStart) {
        EXPECT_TRUE(
            helper.output().contains("PelkoVMHelper: Notifications are unavailable: The session bus is "
                                     "not available: it did not answer within 5 s."))
            << helper.output().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HelperSilentBusTest,
                         ::testing::Values(SilentBusRow{"StoppedWhileTheVMRuns", false},
                                           SilentBusRow{"StoppedBeforeTheHelperStarts", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
