#pragma once
// The helper's controller run in this process (it needs the QApplication that only the window
// tests have) on an installed VM of a sandbox: launched and waited for until its VM runs, its
// guest's files and the user's Downloads kept in the sandbox, the VM terminated when the test ends.

#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperProcessTestSupport.h"
#include "helper/ui/MessageBoxAnswererTestSupport.h"
#include "kit/bundle/VMStoredConfig.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace pelko::helper::testing {

class RunningHelperTest : public ::testing::Test {
protected:
    RunningHelperTest();
    void TearDown() override;

    void changeConfig(const std::function<void(kit::VMStoredConfig&)>& change) const;
    // Launches the controller on the bundle, and returns as soon as the launch has handed its work
    // on to the main loop.
    HelperAppDelegate& launch();
    // Launches the controller on the bundle and waits until the VM runs.
    HelperAppDelegate& launchRunning();
    // Waits until every save asked for so far is on disk.
    kit::VMStoredConfig savedConfig() const;
    // The folder the user's Downloads are in.
    std::filesystem::path downloads() const { return m_sandbox.root() / "home/Downloads"; }
    // The automation socket of the running VM.
    std::string automationSocket() const;

    // A start that fails shows its alert; answered, the test goes on to report it.
    std::optional<MessageBoxAnswerer> m_unexpectedAlert{std::in_place, "OK"};
    HelperSandbox m_sandbox;
    // The machines' guests keep their files in the sandbox; Downloads is found through the XDG
    // user directories there.
    pelko::testing::ScopedEnvironment m_data;
    pelko::testing::ScopedEnvironment m_runtime;
    pelko::testing::ScopedEnvironment m_config;
    std::filesystem::path m_bundle;
    std::unique_ptr<HelperAppDelegate> m_delegate;
};

}  // namespace pelko::helper::testing
