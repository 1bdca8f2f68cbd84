#pragma once
// A machine that runs the simulated guest for the client's tests: installed in a temporary bundle
// folder, its guest's disk contents in a temporary data folder, started on its own queue and
// stopped when the test ends.

#include "platform/dispatch/DispatchQueue.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/DirectoryShare.h"
#include "platform/virt/VirtualMachine.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelko::helper::testing {

class TestMachine {
public:
    struct Options {
        // Started at once, or later by start().
        bool startNow = true;
        // A macOS guest's automount file-system device sharing these folders.
        std::optional<platform::MultipleDirectoryShare::Directories> sharedDirectories;
    };

    // Installs and starts the machine; throws when it does not come up.
    TestMachine();
    explicit TestMachine(Options options);
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    // Starts the machine made with `startNow` false; throws when it does not come up.
    void start();
    const std::shared_ptr<platform::VirtualMachine>& virtualMachine() const { return m_machine; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return m_queue; }
    // The host folder that stands for the running guest's "/".
    std::filesystem::path guestRoot() const;
    // A file of the test's own, outside the guest.
    std::filesystem::path scratchPath(const std::string& name) const;

    // One request on the guest's control channel (queueFile, announceURL, setClipboard, agent, …);
    // returns the answer, throws when the guest refuses it.
    nlohmann::json control(const nlohmann::json& request) const;

private:
    QTemporaryDir m_folder;
    // What the machine's programs keep in the user's data folder goes to the test's own.
    std::optional<pelko::testing::ScopedEnvironment> m_dataHome;
    std::shared_ptr<platform::DispatchQueue> m_queue;
    std::shared_ptr<platform::VirtualMachine> m_machine;
};

}  // namespace pelko::helper::testing
