#pragma once
// A machine for the shared-folder tests: installed in a temporary folder, with the macOS guest's
// automount file-system device (or none), and started with the simulated guest on request.

#include "helper/guest/TestMachineTestSupport.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace pelko::helper::testing {

class SharingTestMachine {
public:
    // One share entry as the device holds it: the host folder and its read-only flag.
    using Entries = std::map<std::string, std::pair<std::filesystem::path, bool>>;

    // The device starts with a share of `initialFolders`, named by their last component.
    explicit SharingTestMachine(bool withSharingDevice = true, const Entries& initialFolders = {});

    // Starts the guest; throws when it does not come up.
    void start() { m_machine.start(); }
    const std::shared_ptr<platform::VirtualMachine>& virtualMachine() const {
        return m_machine.virtualMachine();
    }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return m_machine.queue(); }
    // A new folder of the test's own (made with its parents).
    std::filesystem::path folder(const std::string& relative) const;
    // The device's share after everything queued on the machine so far has run.
    Entries deviceShare() const;

private:
    TestMachine m_machine;
};

}  // namespace pelko::helper::testing
