/*
 * Scans /proc once for numbered folders and keeps those whose stat names this process as parent,
 * so grandchildren are not listed.
 */
#include "platform/testing/ChildProcesses.h"

#include "platform/virt/ProcessStat.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace pelko::testing {

std::vector<int> childProcesses() {
    std::vector<int> children;
    const pid_t self = ::getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this read; an empty result is passed over.
        const auto stat = platform::readProcessStat(entry.path() / "stat");
        if (stat && stat->parent == self)
            children.push_back(std::stoi(name));
    }
    return children;
}

}  // namespace pelko::testing
