// A stop or suspend right after a start that kept the guest's working copy waits for the start's
// look at each of its files (held up here by the guest's gate, as a million files hold it up):
// the helper's console says why. The helper's controller runs in this process on a running VM,
// beside the services' tests, which have the application its window needs.
#include "helper/ui/RunningHelperTestSupport.h"

#include "platform/testing/LogCapture.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using helper::testing::StateRecorder;

struct LookRow {
    const char* name;
    bool suspends;  // else the guest is asked to shut down
    const char* sentence;
};

void PrintTo(const LookRow& row, std::ostream* out) {
    *out << row.name;
}

class StartLookTest : public helper::testing::RunningHelperTest,
                      public ::testing::WithParamInterface<LookRow> {};

TEST_P(StartLookTest, TheWaitForTheStartsLookIsSaid) {
    const auto& row = GetParam();
    {
        // The first start makes the working copy; the next one keeps it.
        StateRecorder states(m_bundle.string());
        launchRunning().stopVM();
        ASSERT_TRUE(states.waitForState("stopped"));
        m_delegate.reset();
    }
    const fs::path gate = m_sandbox.root() / "look-gate";
    std::ofstream(gate).put('\n');
    const pelko::testing::ScopedEnvironment held("PELKOVM_GUEST_START_LOOK_GATE", gate.string());
    StateRecorder states(m_bundle.string());
    auto& delegate = launchRunning();
    pelko::testing::LogCapture log;
    row.suspends ? delegate.suspendVM() : delegate.stopVM();
    const int said = log.count(QStringLiteral("PelkoVMHelper: ") + QString::fromUtf8(row.sentence));
    fs::remove(gate);
    EXPECT_EQ(said, 1) << log.text();
    ASSERT_TRUE(states.waitForState("stopped"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartLookTest,
    ::testing::Values(
        LookRow{"ShutDown", false,
                "The stop waits for the start's look at each of the guest's files, which stores "
                "on the disk what it lacks of them; over many files this takes a while."},
        LookRow{"Suspend", true,
                "The suspend waits for the start's look at each of the guest's files, which "
                "stores on the disk what it lacks of them; over many files this takes a while."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
