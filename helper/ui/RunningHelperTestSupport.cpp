/*
 * Runs the helper's controller inside the test process against a sandboxed VM called "Work". The
 * constructor points the XDG folders into the sandbox and installs the bundle; a test may then
 * change the stored configuration and launch. TearDown stops the VM, destroys the controller and
 * removes the settings kept for this bundle. savedConfig goes through the controller, so it needs
 * a launch first.
 */
#include "helper/ui/RunningHelperTestSupport.h"

#include "helper/runtime/HelperVMSettings.h"
#include "helper/ui/HelperToolbar.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/MainLoop.h"

#include <fstream>

namespace pelko::helper::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = HelperAppDelegate::State;

namespace {

// The sandbox's configuration folder, naming its Downloads.
fs::path configFolder(const fs::path& home) {
    // The stream creates the file but no folder, so ".config" has to exist in the sandbox already.
    const fs::path config = home / ".config";
    std::ofstream(config / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (home / "Downloads").string() << "\"\n";
    return config;
}

}  // namespace

// Members are initialised in the header's order, so m_sandbox must stay declared before the
// variables and the bundle that take their paths from it.
RunningHelperTest::RunningHelperTest()
    : m_data("XDG_DATA_HOME", (m_sandbox.root() / "home/.local/share").string()),
      m_runtime("XDG_RUNTIME_DIR", m_sandbox.runtimeFolder().string()),
      m_config("XDG_CONFIG_HOME", configFolder(m_sandbox.root() / "home").string()),
      m_bundle(m_sandbox.makeInstalledVM("Work")) {
    // The helper's settings are those of the whole test run: start from the default toolbar.
    platform::UserDefaults::standard().remove(HelperToolbar::identifier);
}

void RunningHelperTest::TearDown() {
    if (m_delegate && (m_delegate->state() == State::running || m_delegate->state() == State::starting)) {
        // A start still under way is waited out first, so terminateVM is not called in the middle
        // of it.
        ASSERT_TRUE(
            pelko::testing::runMainLoopUntil([&] { return m_delegate->state() != State::starting; }, 30s));
        m_delegate->terminateVM();
        EXPECT_TRUE(
            pelko::testing::runMainLoopUntil([&] { return m_delegate->state() == State::stopped; }, 30s));
    }
    // The controller goes before its settings are removed, so it cannot write them again
    // afterwards.
    m_delegate.reset();
    for (const char* prefix : {"clipboardSyncMode_", "autoPortMap_", "captureSystemKeys_", "captureQuit_",
                               "captureHide_", "openURLsAutomatically_"})
        platform::UserDefaults::standard().remove(HelperVMSettings::key(prefix, m_bundle.string()));
}

// Edits the bundle's stored file directly, not through the controller's config writer.
void RunningHelperTest::changeConfig(const std::function<void(kit::VMStoredConfig&)>& change) const {
    const kit::VMConfigStore store{kit::VMFileLayout(m_bundle)};
    auto config = store.load();
    change(config);
    store.save(config);
}

HelperAppDelegate& RunningHelperTest::launch() {
    m_delegate = std::make_unique<HelperAppDelegate>();
    m_delegate->applicationDidFinishLaunching(
        {"PelkoVMHelper", "--vm-bundle", QString::fromStdString(m_bundle.string())});
    return *m_delegate;
}

HelperAppDelegate& RunningHelperTest::launchRunning() {
    launch();
    // A failed wait is recorded but does not stop the caller: gtest's ASSERT macros need a
    // function returning void, and this one returns the controller.
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return m_delegate->state() == State::running; }, 30s));
    return *m_delegate;
}

kit::VMStoredConfig RunningHelperTest::savedConfig() const {
    return m_delegate->configWriter()->load();
}

// "Work" here must match the name given to makeInstalledVM in the constructor.
std::string RunningHelperTest::automationSocket() const {
    return (m_sandbox.root() / "home/.local/share/PelkoVM/api/Work.PelkoVM.sock").string();
}

}  // namespace pelko::helper::testing
