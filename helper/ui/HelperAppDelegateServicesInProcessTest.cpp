// The helper's controller run in this process (the clipboard service needs the QApplication that
// only these tests have) on an installed VM: the per-VM settings its services come back with, the
// saves of forwards and shared folders, and the subscriptions and focus observer it wires.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/runtime/HelperProcessTestSupport.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/MessageBoxAnswererTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/FreePort.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/BridgedNetworkInterface.h"
#include "platform/virt/MacMachineIdentifier.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTcpServer>
#include <QWidget>

#include <fstream>
#include <variant>

namespace pelko::helper {
namespace {

using pelko::testing::freeLoopbackPort;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::ClipboardSyncMode;
using kit::PortForwardConfig;
using pelko::testing::runMainLoopUntil;
using pelko::testing::ScopedEnvironment;
using State = HelperAppDelegate::State;

// A TCP port on 127.0.0.1 held by this test while it lives.
class HeldPort {
public:
    // Port 0 lets the system choose a free port. While the server listens, another attempt to
    // listen on the same address and port is refused.
    HeldPort() { m_server.listen(QHostAddress::LocalHost, 0); }
    std::uint16_t port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// Each call makes a new identifier, so the tests keep the returned value and compare against that
// one.
PortForwardConfig forward(std::uint16_t hostPort, std::uint16_t guestPort, bool enabled) {
    return {QUuid::createUuid(), hostPort, guestPort, enabled};
}

class HelperAppDelegateServicesInProcessTest : public ::testing::Test {
protected:
    // Each test gets a new installed VM, which it can still change on disk before launchRunning().
    void SetUp() override { m_bundle = m_sandbox.makeInstalledVM("Work"); }

    void TearDown() override {
        // A running VM is stopped, and the stop awaited, before its delegate goes away. EXPECT
        // lets the rest of the cleanup happen even if the wait times out.
        if (m_delegate && m_delegate->state() == State::running) {
            m_delegate->terminateVM();
            EXPECT_TRUE(runMainLoopUntil([&] { return m_delegate->state() == State::stopped; }));
        }
        m_delegate.reset();
        // The defaults are shared by the whole process, so this VM's two settings are removed here
        // and do not outlive the test.
        for (const char* prefix : {"clipboardSyncMode_", "autoPortMap_"})
            platform::UserDefaults::standard().remove(HelperVMSettings::key(prefix, m_bundle.string()));
    }

    // Loads, changes and saves the whole config, so fields the callback leaves alone keep their
    // values. The tests call it before the launch, as the services take their forwards and folders
    // from the saved config when the VM starts.
    void changeConfig(const std::function<void(kit::VMStoredConfig&)>& change) const {
        const kit::VMConfigStore store{kit::VMFileLayout(m_bundle)};
        auto config = store.load();
        change(config);
        store.save(config);
    }

    HelperAppDelegate& launchRunning() {
        m_delegate = std::make_unique<HelperAppDelegate>();
        m_delegate->applicationDidFinishLaunching(
            {"PelkoVMHelper", "--vm-bundle", QString::fromStdString(m_bundle.string())});
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a
        // reference. After a timeout the test goes on with a delegate that is not running.
        EXPECT_TRUE(runMainLoopUntil([&] { return m_delegate->state() == State::running; }, 30s));
        return *m_delegate;
    }

    // Waits until every save asked for so far is on disk.
    kit::VMStoredConfig savedConfig() const { return m_delegate->configWriter()->load(); }

    // Declared first, so it is there before the other members and is destroyed after the delegate.
    std::optional<testing::MessageBoxAnswerer> m_unexpectedAlert{std::in_place, "OK"};
    // Must stay above the two environment members, whose initializers ask it for its folders.
    helper::testing::HelperSandbox m_sandbox;
    ScopedEnvironment m_data{"XDG_DATA_HOME", (m_sandbox.root() / "home/.local/share").string()};
    ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_sandbox.runtimeFolder().string()};
    fs::path m_bundle;
    // Declared last and so destroyed first, while the sandbox and the environment it ran with
    // still exist.
    std::unique_ptr<HelperAppDelegate> m_delegate;
};

// What is stored under a key: nothing, a Boolean or a text.
using Stored = std::variant<std::monostate, bool, const char*>;

// Two values as they lie in the defaults, and what the running services must make of them. Some
// rows hold values that the typed setters could not write.
struct SettingsRow {
    const char* name;
    // In a row, {} stands for nothing stored, and a string literal selects the text alternative
    // and not the Boolean one.
    Stored clipboardSyncMode;
    Stored autoPortMap;
    ClipboardSyncMode expectedMode;
    bool expectedAutoPortMap;
    // Stored by another VM at the same path (one trashed and made again under its name).
    bool byAnotherVM = false;
};

void PrintTo(const SettingsRow& row, std::ostream* out) {
    *out << row.name;
}

class StoredSettingsTest : public HelperAppDelegateServicesInProcessTest,
                           public ::testing::WithParamInterface<SettingsRow> {
protected:
    // Writes twice on purpose. The setter of HelperVMSettings first ties the setting to the VM now
    // in the bundle, and then the bare value under the same key is replaced, which allows a wrong
    // type or an unknown mode.
    void store(const char* prefix, const Stored& value) const {
        auto& defaults = platform::UserDefaults::standard();
        // Granted by the VM, then replaced by the row's value.
        HelperVMSettings settings(defaults, m_bundle.string());
        if (std::string_view(prefix) == "autoPortMap_")
            settings.setAutoPortMap(true);
        else
            settings.setClipboardSyncMode(ClipboardSyncMode::disabled);
        const auto key = HelperVMSettings::key(prefix, m_bundle.string());
        // The alternatives are tried in turn, and an empty value falls through to the removal,
        // which leaves the key without a value although the setter has run.
        if (const auto* flag = std::get_if<bool>(&value))
            defaults.setBool(key, *flag);
        else if (const auto* text = std::get_if<const char*>(&value))
            defaults.setString(key, QString::fromUtf8(*text));
        else
            defaults.remove(key);
    }
};

TEST_P(StoredSettingsTest, TheServicesComeBackWithTheStoredSettings) {
    const auto& row = GetParam();
    const fs::path identifier = m_bundle / "MachineIdentifier.bin";
    const fs::path own = m_sandbox.root() / "own-identifier.bin";
    if (row.byAnotherVM) {
        // The VM's own identifier is set aside and a newly made one takes its place, so that for
        // the two store() calls the bundle belongs to a different VM.
        fs::rename(identifier, own);
        // The stream is a temporary, closed at the end of the statement, so the identifier is
        // complete on disk before store() runs.
        std::ofstream(identifier, std::ios::binary)
            << platform::MacMachineIdentifier().dataRepresentation().toStdString();
    }
    store("clipboardSyncMode_", row.clipboardSyncMode);
    store("autoPortMap_", row.autoPortMap);
    if (row.byAnotherVM)
        fs::rename(own, identifier);
    // Launched after the own identifier is back. In the row "StoredByAnotherVMAtThePath" the
    // stored "bidirectional" and false are therefore not taken over, and the services come up
    // disabled and with mapping on, as in "NothingStored".
    auto& delegate = launchRunning();
    ASSERT_NE(delegate.services().clipboardSyncService(), nullptr);
    ASSERT_NE(delegate.services().autoPortMapService(), nullptr);
    EXPECT_EQ(delegate.services().clipboardSyncService()->syncMode(), row.expectedMode);
    EXPECT_EQ(delegate.services().autoPortMapService()->isEnabled(), row.expectedAutoPortMap);
}

// With nothing usable stored, the clipboard is disabled and mapping is on.
// "HostToGuestAndMappingOff" is the row where both results differ from that, so it proves that
// stored values are read. In "WrongTypesReadAsMissing" the text "false" does not turn mapping off.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredSettingsTest,
    ::testing::Values(
        SettingsRow{"NothingStored", {}, {}, ClipboardSyncMode::disabled, true},
        SettingsRow{"HostToGuestAndMappingOff", "hostToGuest", false, ClipboardSyncMode::hostToGuest, false},
        SettingsRow{"DisabledAndMappingOn", "disabled", true, ClipboardSyncMode::disabled, true},
        SettingsRow{"WrongTypesReadAsMissing", true, "false", ClipboardSyncMode::disabled, true},
        SettingsRow{"AnUnknownModeChangesNothing", "sideways", {}, ClipboardSyncMode::disabled, true},
        SettingsRow{"StoredByAnotherVMAtThePath", "bidirectional", false, ClipboardSyncMode::disabled, true,
                    true}),
    [](const ::testing::TestParamInfo<SettingsRow>& info) { return std::string(info.param.name); });

TEST_F(HelperAppDelegateServicesInProcessTest, SavingTheForwardsKeepsTheOnesThatDoNotRun) {
    // Lives until the end of the test body, so the port stays taken through the launch and both
    // saves.
    const HeldPort taken;
    const std::uint16_t guestPort = freeLoopbackPort();
    const auto running = forward(freeLoopbackPort(), guestPort, true);
    const auto disabled = forward(freeLoopbackPort(), guestPort, false);
    const auto notBound = forward(taken.port(), guestPort, true);
    // The three cases a save must tell apart: one that runs, one that is switched off, and one
    // that is switched on but cannot listen because its host port is taken.
    changeConfig([&](kit::VMStoredConfig& config) { config.portForwards = {running, disabled, notBound}; });
    auto& delegate = launchRunning();
    auto* service = delegate.services().portForwardService();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->activeForwards(), std::vector<PortForwardConfig>{running});
    EXPECT_EQ(delegate.services().manualPortSet(), std::set<std::uint16_t>{running.hostPort});

    // A program in the guest listens: its port is mapped automatically, and never saved.
    m_sandbox.guestCtl({"listen", QString::number(guestPort)});
    // Waits for the automatic mapping, so that the following checks and saves happen while one
    // exists and could be confused with the user's forwards.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return !delegate.services().autoPortMapService()->autoMappedPorts().empty(); }));
    EXPECT_EQ(delegate.services().manualPortSet(), std::set<std::uint16_t>{running.hostPort});

    // The user adds one, then removes the one that ran from the start.
    const auto added = forward(freeLoopbackPort(), guestPort, true);
    service->addForward(added);
    delegate.services().persistPortForwards();
    // The saved forwards keep their order and the new one goes to the end. The automatically
    // mapped port is not among them.
    EXPECT_EQ(savedConfig().portForwards,
              (std::vector<PortForwardConfig>{running, disabled, notBound, added}));
    // Removal goes by host port. The save drops the forward that ran and was removed, but keeps
    // the two that were not running, since the user did not remove those.
    service->removeForward(running.hostPort);
    delegate.services().persistPortForwards();
    EXPECT_EQ(savedConfig().portForwards, (std::vector<PortForwardConfig>{disabled, notBound, added}));
    EXPECT_EQ(delegate.services().manualPortSet(), std::set<std::uint16_t>{added.hostPort});
}

TEST_F(HelperAppDelegateServicesInProcessTest, BridgedKeepsEverySavedForwardAndRunsTheUsersNewOnes) {
    const auto saved = forward(freeLoopbackPort(), 80, true);
    // Checked before anything is launched, because the config needs a real interface to name.
    const auto interfaces = platform::BridgedNetworkInterface::networkInterfaces();
    if (interfaces.empty())
        GTEST_SKIP() << "This host has no interface other than loopback to bridge to.";
    changeConfig([&](kit::VMStoredConfig& config) {
        config.portForwards = {saved};
        config.networkConfig = kit::NetworkConfig{kit::NetworkMode::bridged, interfaces.front().identifier()};
    });
    auto& delegate = launchRunning();
    ASSERT_NE(delegate.services().portForwardService(), nullptr);
    ASSERT_NE(delegate.services().bridgeMonitorService(), nullptr);
    // In bridged mode the saved forward is not started, though it is enabled and its host port was
    // free.
    EXPECT_TRUE(delegate.services().portForwardService()->activeForwards().empty());

    const auto added = forward(freeLoopbackPort(), 8080, true);
    delegate.services().portForwardService()->addForward(added);
    EXPECT_EQ(delegate.services().portForwardService()->activeForwards(),
              std::vector<PortForwardConfig>{added});
    delegate.services().persistPortForwards();
    // The saved forward comes first although it never ran in this session, followed by the one the
    // user added.
    EXPECT_EQ(savedConfig().portForwards, (std::vector<PortForwardConfig>{saved, added}));
}

TEST_F(HelperAppDelegateServicesInProcessTest, TheFirstSaveOfSharedFoldersReplacesTheOlderSingleFolder) {
    const fs::path folder = m_sandbox.root() / "home/Shared";
    fs::create_directories(folder);
    changeConfig([&](kit::VMStoredConfig& config) {
        // With the list empty, the single older path is the one source the service can take a
        // folder from.
        config.sharedFolders.clear();
        config.sharedFolderPath = folder.string();
        config.sharedFolderReadOnly = true;
    });
    auto& delegate = launchRunning();
    ASSERT_NE(delegate.services().folderShareService(), nullptr);
    const auto folders = delegate.services().folderShareService()->activeFolders();
    // ASSERT, because the next lines read folders[0].
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].path, folder.string());
    EXPECT_TRUE(folders[0].readOnly);

    // Nothing was changed in between: saving alone moves the folder into the list and clears the
    // older fields. The folder stays read-only through its own entry, while the older flag goes
    // back to false.
    delegate.services().persistSharedFolders();
    const auto saved = savedConfig();
    EXPECT_EQ(saved.sharedFolders, folders);
    EXPECT_EQ(saved.sharedFolderPath, std::nullopt);
    EXPECT_FALSE(saved.sharedFolderReadOnly);
}

TEST_F(HelperAppDelegateServicesInProcessTest, FilesTheGuestQueuesReachTheFileTransferService) {
    auto& delegate = launchRunning();
    ASSERT_NE(delegate.services().fileTransferService(), nullptr);
    const fs::path file = m_sandbox.root() / "report.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // guest queues it.
    std::ofstream(file) << "for the host\n";
    m_sandbox.guestCtl({"queue-file", QString::fromStdString(file.string())});
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return delegate.services().fileTransferService()->queuedGuestFileCount() == 1; }));
    // Compares the file name alone, leaving open which folder the service reports the file in.
    EXPECT_EQ(fs::path(delegate.services().fileTransferService()->queuedGuestFilePaths().at(0)).filename(),
              "report.txt");
}

TEST_F(HelperAppDelegateServicesInProcessTest, TheWindowLosingFocusBringsTheGuestClipboard) {
    // Stored before the launch, so the clipboard service comes up in this mode. It is one in which
    // the guest's text may reach the host.
    HelperVMSettings(platform::UserDefaults::standard(), m_bundle.string())
        .setClipboardSyncMode(ClipboardSyncMode::guestToHost);
    auto& delegate = launchRunning();
    m_sandbox.guestCtl({"set-clipboard", "from the guest"});
    delegate.window()->activateWindow();
    // The window can lose the focus only after it has had it, so the test waits for that first.
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate.window()->isActiveWindow(); }));

    // A second top-level window takes the activation away from the helper's window, which is the
    // event under test.
    QWidget other;
    other.show();
    other.activateWindow();
    EXPECT_TRUE(runMainLoopUntil([] { return QGuiApplication::clipboard()->text() == "from the guest"; }));
}

TEST_F(HelperAppDelegateServicesInProcessTest, StoppingLeavesNoService) {
    auto& delegate = launchRunning();
    // Shows that the services were there, so the null pointers below come from stopServices() and
    // not from a launch without any.
    ASSERT_NE(delegate.services().portForwardService(), nullptr);
    // The VM itself goes on running, and TearDown() stops it later.
    delegate.stopServices();
    EXPECT_EQ(delegate.services().portForwardService(), nullptr);
    EXPECT_EQ(delegate.services().autoPortMapService(), nullptr);
    EXPECT_EQ(delegate.services().clipboardSyncService(), nullptr);
    EXPECT_EQ(delegate.services().folderShareService(), nullptr);
    EXPECT_EQ(delegate.services().fileTransferService(), nullptr);
    EXPECT_EQ(delegate.services().bridgeMonitorService(), nullptr);
    // Nothing to stop a second time; a save without services does nothing.
    delegate.stopServices();
    delegate.services().persistPortForwards();
    delegate.services().persistSharedFolders();
    // Without a service there are no forwards to report, so the set is empty although the delegate
    // still exists.
    EXPECT_TRUE(delegate.services().manualPortSet().empty());
}

}  // namespace
}  // namespace pelko::helper
