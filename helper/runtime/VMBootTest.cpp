// The windowless start begun before the application: which command lines it takes, where it stops
// for the person, what it keeps of a failure, and that nothing the machine reports before the
// hand-over is lost, nor a guest or lock left behind by a boot nobody took over.
#include "helper/runtime/VMBoot.h"

#include "helper/runtime/HelperProcessTestSupport.h"
#include "helper/runtime/RuntimeTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing::HelperSandbox;
using helper::testing::readText;
using helper::testing::writeText;
using pelko::testing::ScopedEnvironment;
using MachineState = platform::VirtualMachine::State;

// What reaches a delegate, in order, as words; waited for without sleeping.
class RecordingDelegate : public platform::VirtualMachineDelegate {
public:
    void guestDidStop(platform::VirtualMachine&) override { add("guestDidStop"); }
    void didStopWithError(platform::VirtualMachine&, std::exception_ptr) override { add("didStopWithError"); }
    void started(const platform::Result<void>& result) { add(result.ok() ? "started" : "failed to start"); }

    // Gives up after 60 seconds and returns what has come by then, so a missing call shows as a
    // difference in the comparison instead of a hang. The result can hold more than the number
    // asked for.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 60s, [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    void add(std::string call) {
        // The calls arrive on the machine's queue while the test thread waits, so the list is
        // shared between two threads.
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

// Polls, because a change of state is not announced to the test. The caller gets false after 60
// seconds and can fail with its own message.
bool waitForState(const platform::VirtualMachine& machine, MachineState state) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (machine.state() != state) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class VMBootTest : public ::testing::Test {
protected:
    void SetUp() override { m_bundle = m_sandbox.makeInstalledVM("Work"); }

    QStringList arguments(const QStringList& extra = {}) const {
        return QStringList{"PelkoVMHelper", "--vm-bundle", QString::fromStdString(m_bundle.string())} + extra;
    }

    // Writes the record straight to the bundle, so it has to be called before beginEarly() reads
    // it.
    void changeConfig(const std::function<void(kit::VMStoredConfig&)>& change) const {
        const kit::VMConfigStore store{kit::VMFileLayout(m_bundle)};
        auto config = store.load();
        change(config);
        store.save(config);
    }

    // Ends a handed-over machine as its lifecycle would, and gives the lock back.
    static void stopMachine(VMBoot& boot) {
        // The stop is issued on the machine's own queue, as the boot's start was. Its completion
        // is ignored because the state is what the next line waits for.
        boot.queue()->sync([&boot] { boot.machine()->stop([](platform::Result<void>) {}); });
        EXPECT_TRUE(waitForState(*boot.machine(), MachineState::stopped));
        // A boot that was handed over no longer removes the lock in its destructor, so the test
        // has to.
        fs::remove(boot.layout().pidFileURL());
    }

    HelperSandbox m_sandbox;
    // Declared after the sandbox because it takes its folder from it. Destruction runs the other
    // way, so the variable is restored before the sandbox goes.
    ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_sandbox.runtimeFolder().string()};
    fs::path m_bundle;
};

struct UsualRoadRow {
    const char* name;
    QStringList extra;
    bool unsupportedHost;
};

void PrintTo(const UsualRoadRow& row, std::ostream* out) {
    *out << row.name;
}

class VMBootUsualRoadTest : public VMBootTest, public ::testing::WithParamInterface<UsualRoadRow> {};

// These start nothing early: the usual road after the application exists says what is wrong,
// or shows the mock window.
TEST_P(VMBootUsualRoadTest, BeginsNothing) {
    const auto& row = GetParam();
    // Optional, so that only the row that asks for it sets the variable, and it stays set until
    // the end of the test.
    std::optional<ScopedEnvironment> unsupported;
    if (row.unsupportedHost)
        unsupported.emplace("PELKOVM_SIMULATE_UNSUPPORTED_HOST", "1");
    // Without a MAC address prepare() would write one, so an unchanged record afterwards shows
    // that it never ran.
    changeConfig([](kit::VMStoredConfig& config) { config.macAddress.reset(); });
    const auto record = readText(m_bundle / "config.json");
    EXPECT_EQ(VMBoot::beginEarly(arguments(row.extra)), nullptr);
    EXPECT_FALSE(fs::exists(m_bundle / "quenby.pid"));
    EXPECT_EQ(readText(m_bundle / "config.json"), record) << "the record was not touched";
}

INSTANTIATE_TEST_SUITE_P(Rows, VMBootUsualRoadTest,
                         ::testing::Values(UsualRoadRow{"MisspeltOption", {"--recovry"}, false},
                                           UsualRoadRow{"StrayArgument", {"extra"}, false},
                                           UsualRoadRow{"ToolkitOption", {"-platform", "offscreen"}, false},
                                           UsualRoadRow{"MockWindow", {"--ui-testing"}, false},
                                           UsualRoadRow{"HostWithoutVirtualization", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VMBootTest, BootsTheGuestAndHandsOverItsOutcome) {
    changeConfig([](kit::VMStoredConfig& config) { config.macAddress.reset(); });
    // Declared before the boot so that it is destroyed after it.
    RecordingDelegate delegate;
    const auto boot = VMBoot::beginEarly(arguments());
    ASSERT_NE(boot, nullptr);
    ASSERT_FALSE(boot->failure()) << platform::describeError(boot->failure());
    EXPECT_TRUE(boot->ownerChecked());
    EXPECT_TRUE(boot->launchTried());
    EXPECT_FALSE(boot->restoring());
    ASSERT_NE(boot->machine(), nullptr);
    EXPECT_TRUE(boot->config()->macAddress.has_value());
    // The address must be the same in memory and on disk: a different one in the file would give
    // the guest a new address at its next start.
    EXPECT_EQ(kit::VMConfigStore(kit::VMFileLayout(m_bundle)).load().macAddress, boot->config()->macAddress);
    EXPECT_EQ(readText(m_bundle / "quenby.pid"), "embedded:" + std::to_string(::getpid()) + "\n");

    boot->handOver(delegate, [&delegate](platform::Result<void> result) { delegate.started(result); });
    // The handler may run at once or later, depending on whether the guest came up before the
    // hand-over; the test holds for both.
    EXPECT_EQ(delegate.waitFor(1), std::vector<std::string>{"started"});
    EXPECT_EQ(boot->machine()->state(), MachineState::running);
    stopMachine(*boot);
}

TEST_F(VMBootTest, WhatTheMachineSaysBeforeTheHandOverComesAfterItInOrder) {
    RecordingDelegate delegate;
    const auto boot = VMBoot::beginEarly(arguments());
    ASSERT_NE(boot, nullptr);
    ASSERT_NE(boot->machine(), nullptr);
    ASSERT_TRUE(waitForState(*boot->machine(), MachineState::running));
    m_sandbox.guestCtl({"crash"});
    // By now the guest has both started and failed while nobody was listening, so what the
    // delegate gets below went through the boot's own outcome.
    ASSERT_TRUE(waitForState(*boot->machine(), MachineState::error));

    boot->handOver(delegate, [&delegate](platform::Result<void> result) { delegate.started(result); });
    EXPECT_EQ(delegate.waitFor(2), (std::vector<std::string>{"started", "didStopWithError"}));
    // The lock stays after the hand-over even though the guest has crashed, so it is removed by
    // hand.
    fs::remove(m_bundle / "quenby.pid");
}

TEST_F(VMBootTest, ABootNobodyTookOverEndsItsGuestAndGivesTheLockBack) {
    auto boot = VMBoot::beginEarly(arguments());
    ASSERT_NE(boot, nullptr);
    ASSERT_NE(boot->machine(), nullptr);
    ASSERT_TRUE(waitForState(*boot->machine(), MachineState::running));
    // Read while the machine still exists, as the boot takes it along when it is reset.
    const auto folder = boot->machine()->runtimeFolder();
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(fs::exists(*folder));

    // No hand-over came before this, so the destructor is what must end the guest and release the
    // lock.
    boot.reset();
    EXPECT_FALSE(fs::exists(m_bundle / "quenby.pid"));
    EXPECT_FALSE(fs::exists(*folder)) << "the guest's folder goes with the guest";
}

TEST_F(VMBootTest, MissingSharedFoldersLeaveTheLaunchToThePerson) {
    // Names a folder inside the sandbox that was never created, so the lookup fails without
    // depending on the host's own files.
    changeConfig(
        [&](kit::VMStoredConfig& config) { config.sharedFolderPath = (m_sandbox.root() / "gone").string(); });
    const auto boot = VMBoot::beginEarly(arguments());
    ASSERT_NE(boot, nullptr);
    EXPECT_FALSE(boot->failure());
    // Shows that prepare() ran to its end and only the launch was held back, so whoever takes over
    // can go on from there.
    EXPECT_TRUE(boot->ownerChecked());
    EXPECT_FALSE(boot->launchTried());
    EXPECT_EQ(boot->machine(), nullptr);
    EXPECT_FALSE(fs::exists(m_bundle / "quenby.pid"));
    EXPECT_EQ(VMBoot::missingSharedFolders(*boot->config()),
              std::vector<std::string>{(m_sandbox.root() / "gone").string()});
}

TEST_F(VMBootTest, ALiveOwnerIsAFailureKeptForTheLifecycleToShow) {
    // The parent of the test process is alive and is not the test itself, which makes it a
    // believable foreign owner.
    const auto lock = "embedded:" + std::to_string(::getppid()) + "\n";
    writeText(m_bundle / "quenby.pid", lock);
    const auto boot = VMBoot::beginEarly(arguments());
    ASSERT_NE(boot, nullptr);
    ASSERT_TRUE(boot->failure());
    EXPECT_EQ(platform::describeError(boot->failure()),
              "VM 'Work' is already running (PID " + std::to_string(::getppid()) + ").");
    EXPECT_FALSE(boot->ownerChecked());
    EXPECT_FALSE(boot->launchTried());
    // A refused boot must leave the other owner's lock exactly as it was.
    EXPECT_EQ(readText(m_bundle / "quenby.pid"), lock);
}

// A bundle whose disk is a link to a file elsewhere: the helper writes nothing, neither the record
// nor the lock, and boots nothing that would write the file the link leads to.
TEST_F(VMBootTest, ADiskThatIsALinkIsAFailureAndNothingIsWritten) {
    // Gives prepare() a reason to write the record, so that its staying the same proves the disk
    // was refused first.
    changeConfig([](kit::VMStoredConfig& config) { config.macAddress.reset(); });
    const fs::path elsewhere = m_sandbox.root() / "elsewhere.img";
    // The link leads to the VM's real disk, so being a link is the only thing wrong with it.
    fs::rename(m_bundle / "disk.img", elsewhere);
    fs::create_symlink(elsewhere, m_bundle / "disk.img");
    const auto record = readText(m_bundle / "config.json");
    const auto written = fs::last_write_time(elsewhere);

    const auto boot = VMBoot::beginEarly(arguments());

    ASSERT_NE(boot, nullptr);
    ASSERT_TRUE(boot->failure());
    EXPECT_EQ(platform::describeError(boot->failure()), "The VM's disk " + (m_bundle / "disk.img").string() +
                                                            " is not a regular file inside its bundle.");
    EXPECT_FALSE(boot->launchTried());
    EXPECT_EQ(boot->machine(), nullptr);
    EXPECT_FALSE(fs::exists(m_bundle / "quenby.pid"));
    EXPECT_EQ(readText(m_bundle / "config.json"), record);
    // The time belongs to the file behind the link, where a write through the link would show.
    EXPECT_EQ(fs::last_write_time(elsewhere), written);
}

}  // namespace
}  // namespace pelko::helper
