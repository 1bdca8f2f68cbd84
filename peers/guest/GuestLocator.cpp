/*
 * Turns what a user typed for a guest into the runtime folder of that running guest. A target that
 * is itself a runtime folder is returned as is; otherwise it is resolved to a VM bundle, whose
 * disk.img identifies the guest using it.
 */
#include "peers/guest/GuestLocator.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/virt/GuestLaunch.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace pelko::guest {

namespace fs = std::filesystem;

namespace {

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home && home[0] ? home : "/";
}

bool endsWithBundleExtension(const std::string& text) {
    static const std::string extension = ".pelkovm";
    if (text.size() < extension.size())
        return false;
    // Compares backwards from the end, lowering only the text's letters, so "Dev.PELKOVM" matches
    // too.
    return std::equal(extension.rbegin(), extension.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

fs::path GuestLocator::bundleOf(const std::string& target) {
    if (target.starts_with("~"))
        return fs::path(homeFolder() + target.substr(1)).lexically_normal();
    // With HOME=/home/u, a bare "dev" becomes /home/u/VMs/dev.PelkoVM, while "./dev" and
    // "dev.pelkovm" are taken from the current directory.
    if (target.find('/') != std::string::npos || endsWithBundleExtension(target))
        return fs::absolute(target).lexically_normal();
    return fs::path(homeFolder()) / "VMs" / (target + ".PelkoVM");
}

fs::path GuestLocator::runtimeFolder(const std::string& target) {
    // Passing this selects the overloads that don't throw; a failed check simply counts as false.
    std::error_code error;
    // A folder without a disk is a runtime folder, also one whose guest has gone: connecting
    // there says so.
    if (fs::is_socket(GuestRuntime::controlPath(target), error) ||
        (fs::is_directory(target, error) && !fs::exists(fs::path(target) / "disk.img", error)))
        return target;
    const fs::path disk = bundleOf(target) / "disk.img";
    if (!fs::exists(disk, error))
        throw GuestError("Neither a runtime folder nor a VM: " + target + ".");
    if (auto runtime = platform::GuestLaunch::runtimeFolderOfGuestOn(disk))
        return *runtime;
    throw GuestError("No running guest has the disk of " + target + ".");
}

}  // namespace pelko::guest
