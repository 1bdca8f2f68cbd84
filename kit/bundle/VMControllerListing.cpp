// Listing library folders and loading bundles into library rows.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleLeftovers.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMHolderState.h"
#include "kit/bundle/VMLockOwner.h"

#include <QCollator>
#include <QString>

#include <algorithm>
#include <set>

namespace pelko::kit {

namespace fs = std::filesystem;

// May change the bundle: load() first settles what an interrupted installation left there.
VMListEntry VMController::loadEntry(const fs::path& bundleURL) const {
    return readEntry(bundleURL, Leftovers::removeFirst);
}

std::string VMController::missingBundleMessage(const fs::path& bundle) {
    return "VM bundle '" + bundle.string() + "' does not exist or is not a directory.";
}

// For a caller that must read the bundle without settling leftovers; the checks and the row are
// otherwise those of loadEntry().
VMListEntry VMController::loadEntryLeavingLeftovers(const fs::path& bundleURL) const {
    return readEntry(bundleURL, Leftovers::leave);
}

// The checks run in order, so the first one that fails chooses the message: a missing folder is
// reported as missing even if its name is unsupported too. Errors from reading the record pass
// through to the caller.
VMListEntry VMController::readEntry(const fs::path& bundleURL, Leftovers leftovers) const {
    const fs::path bundle = standardizedPath(bundleURL.string());
    // With an error code is_directory() returns false instead of throwing, so a path that cannot
    // be examined gets the same message as a missing one.
    std::error_code error;
    if (!fs::is_directory(bundle, error))
        throw VMError(missingBundleMessage(bundle));
    if (!isSupportedBundleURL(bundle))
        throw VMError("'" + lastPathComponent(bundle.string()) + "' is not a .PelkoVM bundle.");
    const VMFileLayout layout(bundle);
    if (!pathExists(layout.configURL()))
        throw VMError("Missing config.json inside '" + bundle.string() + "'.");

    const VMConfigStore store(layout);
    const VMStoredConfig config =
        leftovers == Leftovers::removeFirst ? store.load() : store.loadLeavingLeftovers();
    // Read once, so the process ID, the in-process flag and the holder state describe the same
    // owner. Without a live owner they are empty, false and empty.
    const auto owner = liveVMLockOwner(layout.pidFileURL());
    return {
        .name = displayName(bundle),
        .bundleURL = bundle,
        .installed = config.installed,
        .runningPID = owner ? std::optional(owner->pid()) : std::nullopt,
        .managedInProcess = owner && owner->isEmbedded(),
        .cpuCount = config.cpus,
        .memoryBytes = config.memoryBytes,
        .diskBytes = config.diskBytes,
        .lastInstallVersion = config.lastInstallVersion,
        .isSuspended = config.isSuspended,
        .holderState = owner ? readVMHolderState(layout, *owner) : std::nullopt,
    };
}

std::vector<VMListEntry> VMController::listVMs() const {
    return listVMsIn(m_rootDirectory);
}

std::vector<VMListEntry> VMController::listVMsIn(const fs::path& folder) const {
    return listFolder(folder, Leftovers::removeFirst);
}

std::vector<VMListEntry> VMController::listVMsLeavingLeftovers() const {
    return listFolder(m_rootDirectory, Leftovers::leave);
}

// A folder that does not exist gives an empty list, a bundle that cannot be read is left out, and
// a failure of the listing itself throws.
std::vector<VMListEntry> VMController::listFolder(const fs::path& folder, Leftovers leftovers) const {
    std::error_code error;
    if (!fs::exists(folder, error))
        return {};
    // Done before the iterator is opened, so the folder is not changed under it and removed clones
    // do not appear as rows.
    if (leftovers == Leftovers::removeFirst)
        removeAbandonedClones(folder);
    std::vector<VMListEntry> entries;
    fs::directory_iterator it(folder, error);
    // A failed open or step sets the error and ends the loop, which is why it is looked at again
    // afterwards: a listing that broke off halfway throws rather than passing for a short library.
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::path& url = it->path();
        if (url.filename().string().starts_with('.') || !isSupportedBundleURL(url))
            continue;
        try {
            entries.push_back(readEntry(url, leftovers));
        } catch (const std::exception&) {
            // A broken bundle is simply not part of the library.
        }
    }
    if (error)
        throw FileSystemError("list", folder, error);
    return sortEntries(std::move(entries));
}

// Takes bundles from different folders. Unsupported names are dropped, and duplicates are matched
// by their standardized path, so the list [A, B, A] gives two rows when both bundles load.
std::vector<VMListEntry> VMController::listVMsAt(const std::vector<fs::path>& bundleURLs) const {
    std::vector<fs::path> paths;
    for (const auto& url : bundleURLs) {
        const std::string path = standardizedPath(url.string());
        if (isSupportedBundleURL(path))
            paths.emplace_back(path);
    }
    // Comes before the loading, so that an abandoned clone is not read into a row first.
    removeAbandonedClonesBeside(paths);
    std::vector<VMListEntry> entries;
    std::set<std::string> loaded;
    for (const fs::path& path : paths) {
        if (loaded.contains(path.string()))
            continue;
        try {
            entries.push_back(loadEntry(path));
            loaded.insert(path.string());
        } catch (const std::exception&) {
            // Not remembered: a later duplicate is tried again.
        }
    }
    return sortEntries(std::move(entries));
}

// Unlike the listings, which skip a broken bundle, this passes every error on to the caller.
VMStoredConfig VMController::storedConfig(const fs::path& bundleURL) const {
    return VMConfigStore(layoutForExistingBundle(bundleURL)).load();
}

VMStoredConfig VMController::storedConfigForName(std::string_view name) const {
    return storedConfig(bundleURLForName(name));
}

std::vector<VMListEntry> VMController::sortEntries(std::vector<VMListEntry> entries) {
    // Names are compared by the rules of the locale, ignoring case. "alpha" and "Alpha" compare
    // equal, and then the path decides, so the order does not depend on how the file system lists
    // the folder.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(), [&](const VMListEntry& a, const VMListEntry& b) {
        const int order = collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name));
        if (order != 0)
            return order < 0;
        return a.bundleURL.string() < b.bundleURL.string();
    });
    return entries;
}

}  // namespace pelko::kit
