// The terminal status report of one VM; it needs only the record, the lock and what the bundle holds
// beside the disk.
#include "kit/bundle/VMController.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMHolderState.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/text/TerminalText.h"

#include <cstdio>

namespace pelko::kit {

namespace {

std::string stateLine(const std::optional<VMLockOwner>& owner, std::optional<VMHolderState> holderState,
                      bool isSuspended) {
    // A helper that starts its VM or is on its way out says so, as its row and its title do.
    if (owner && owner->isEmbedded())
        return "State: " + std::string(rawValue(holderState.value_or(VMHolderState::running))) +
               " (managed by app, PID " + std::to_string(owner->pid()) + ")";
    if (owner)
        return "State: running (PID " + std::to_string(owner->pid()) + ")";
    if (isSuspended)
        return "State: suspended (use 'quenby resume' to continue)";
    return "State: stopped";
}

std::string resourcesLine(const VMStoredConfig& config) {
    constexpr double gib = 1073741824.0;
    char line[160];
    std::snprintf(line, sizeof line, "vCPUs: %lld, Memory: %.1f GiB, Disk: %.1f GiB",
                  static_cast<long long>(config.cpus), double(config.memoryBytes) / gib,
                  double(config.diskBytes) / gib);
    return line;
}

}  // namespace

void VMController::status(const std::filesystem::path& bundleURL, std::ostream& out) const {
    const VMFileLayout layout = layoutForExistingBundle(bundleURL);
    if (!pathExists(layout.configURL()))
        throw VMError("VM bundle '" + bundleURL.string() + "' is missing config.json.");
    // A report is printed at once: what operations cut short left in and beside the bundle,
    // whose removal may take long, goes with the next change of the VM.
    const VMStoredConfig config = VMConfigStore(layout).loadLeavingLeftovers();
    const auto owner = liveVMLockOwner(layout.pidFileURL());

    // Shown escaped: a name from before names were checked may hold a line break or a direction
    // override, and a record from someone else's bundle any control character.
    using platform::terminalSafeText;
    out << "Name: " << terminalSafeText(displayName(bundleURL)) << "\n";
    out << "Bundle: " << terminalSafeText(bundleURL.string()) << "\n";
    out << stateLine(owner, owner ? readVMHolderState(layout, *owner) : std::nullopt, config.isSuspended)
        << "\n";
    out << resourcesLine(config) << "\n";
    out << "Restore image: " << terminalSafeText(config.restoreImagePath) << "\n";
    if (config.sharedFolderPath)
        out << "Shared folder: " << terminalSafeText(*config.sharedFolderPath)
            << (config.sharedFolderReadOnly ? " (read-only)" : " (read-write)") << "\n";
    if (config.installed)
        out << "Installed build: " << terminalSafeText(config.lastInstallBuild.value_or("unknown")) << " ("
            << terminalSafeText(config.lastInstallVersion.value_or("unknown")) << "), last install: "
            << (config.lastInstallDate ? fixedDateText(*config.lastInstallDate) : "unknown") << "\n";
    else
        out << "Installation status: not installed (run 'quenby install "
            << terminalSafeText(bundleURL.string()) << "')\n";
    // A start says once what it set aside; what the guest had there is still only there.
    std::string problem;
    for (const auto& aside : platform::guestDiskSetAsides(layout.diskURL(), &problem))
        out << "Set-aside working copy: " << terminalSafeText(aside.path.string())
            << (aside.reason ? " (" + std::string(platform::guestDiskSetAsideCause(*aside.reason)) + ")" : "")
            << "\n";
    if (!problem.empty())
        out << "Set-aside record: "
            << terminalSafeText(platform::guestDiskSetAsideRecord(layout.diskURL()).string() + " " + problem)
            << "\n";
    out.flush();
}

void VMController::statusForName(std::string_view name, std::ostream& out) const {
    status(bundleURLForName(name), out);
}

}  // namespace pelko::kit
