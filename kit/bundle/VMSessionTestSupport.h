#pragma once
// Fixtures for the in-process sessions: installed VMs in a temporary library, the guests' files
// kept out of the user's data folder, and a way into a running guest (its control tool and its
// agent's API) to make it shut down, refuse, crash, or show what it received.

#include "kit/bundle/VMController.h"
#include "platform/testing/ChildProcesses.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/VirtualMachine.h"

#include <QStringList>
#include <QTemporaryDir>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelko::kit::testing {

// A temporary library folder whose VMs are made and installed from a tiny restore image. While
// it lives, XDG_DATA_HOME points into it, so that the guests' root folders land there.
class InstalledVMLibrary {
public:
    InstalledVMLibrary();
    InstalledVMLibrary(const InstalledVMLibrary&) = delete;
    InstalledVMLibrary& operator=(const InstalledVMLibrary&) = delete;

    const VMController& controller() const { return m_controller; }
    const std::filesystem::path& folder() const { return m_folder; }
    // "<library>/<name>.PelkoVM", created and installed (one CPU, 1 GiB).
    std::filesystem::path makeInstalledVM(const std::string& name) const;

private:
    QTemporaryDir m_directory;
    std::filesystem::path m_folder;
    VMController m_controller;
    // The guests' disk contents go to the library's own data folder while it lives.
    pelko::testing::ScopedEnvironment m_dataHome;
};

// "pelkovm-guest ctl <runtime folder> <action…>" against a running guest; the exit status and
// what the tool printed (both streams).
std::pair<int, std::string> guestCtl(const std::filesystem::path& runtimeFolder, const QStringList& action);
std::pair<int, std::string> guestCtl(const platform::VirtualMachine& machine, const QStringList& action);
// The runtime folder of the guest that a machine of this process runs, for machines out of
// reach (inside a blocking call); nothing while none runs.
std::optional<std::filesystem::path> childGuestRuntimeFolder();
// One GET on the guest agent's API (guest port 5000); the reply's body, or "" without one.
std::string guestAPIGet(const platform::VirtualMachine& machine, const std::string& path);

using pelko::testing::childProcesses;

}  // namespace pelko::kit::testing
