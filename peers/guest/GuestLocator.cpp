#include "peers/guest/GuestLocator.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestRuntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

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
    return std::equal(extension.rbegin(), extension.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::vector<std::string> commandLineOf(const fs::path& process) {
    // A process that ends while it is read leaves its file unreadable: copied through the stream
    // that is an empty command line, where a stream iterator would throw.
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? bytes.size() : end + 1;
    }
    return arguments;
}

std::optional<std::string> valueOf(const std::vector<std::string>& arguments, const std::string& option) {
    const auto found = std::find(arguments.begin(), arguments.end(), option);
    if (found == arguments.end() || std::next(found) == arguments.end())
        return std::nullopt;
    return *std::next(found);
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

}  // namespace

fs::path GuestLocator::bundleOf(const std::string& target) {
    if (target.starts_with("~"))
        return fs::path(homeFolder() + target.substr(1)).lexically_normal();
    if (target.find('/') != std::string::npos || endsWithBundleExtension(target))
        return fs::absolute(target).lexically_normal();
    return fs::path(homeFolder()) / "VMs" / (target + ".PelkoVM");
}

fs::path GuestLocator::runtimeFolder(const std::string& target) {
    std::error_code error;
    // A folder without a disk is a runtime folder, also one whose guest has gone: connecting
    // there says so.
    if (fs::is_socket(GuestRuntime::controlPath(target), error) ||
        (fs::is_directory(target, error) && !fs::exists(fs::path(target) / "disk.img", error)))
        return target;
    const fs::path disk = bundleOf(target) / "disk.img";
    if (!fs::exists(disk, error))
        throw GuestError("Neither a runtime folder nor a VM: " + target + ".");
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        struct stat owner {};
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            ::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::getuid())
            continue;
        const auto arguments = commandLineOf(entry.path());
        if (arguments.size() < 2 || fs::path(arguments[0]).filename() != "pelkovm-guest" ||
            arguments[1] != "run")
            continue;
        const auto guestDisk = valueOf(arguments, "--disk");
        const auto runtime = valueOf(arguments, "--runtime");
        if (guestDisk && runtime && sameFile(*guestDisk, disk))
            return *runtime;
    }
    throw GuestError("No running guest has the disk of " + target + ".");
}

}  // namespace pelko::guest
