/*
 * Answers questions about running processes by reading /proc afresh at each call. Both queries
 * walk the numerically named folders there, one comparing working directories and the other
 * command lines and states. Processes come and go during the walk, so an answer is a snapshot, and
 * a process that can no longer be read does not count.
 */
#include "platform/testing/RunningProcesses.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pelko::testing {

namespace fs = std::filesystem;

namespace {

// The folder of each process in /proc; one that ends meanwhile is simply not there.
std::vector<fs::path> processFolders() {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            folders.push_back(it->path());
    }
    return folders;
}

}  // namespace

int processesWorkingIn(const fs::path& folder) {
    // The slash added to both sides makes /tmp/a match itself and /tmp/a/b but not /tmp/ab. The
    // folder is compared as text with the kernel's resolved path, so it must be absolute, free of
    // links and without a trailing slash.
    const std::string inside = folder.string() + "/";
    int count = 0;
    for (const fs::path& process : processFolders()) {
        std::error_code unreadable;
        const std::string cwd = fs::read_symlink(process / "cwd", unreadable).string() + "/";
        count += !unreadable && cwd.starts_with(inside);
    }
    return count;
}

bool aProgramRunsWith(const std::vector<std::string>& words) {
    for (const fs::path& process : processFolders()) {
        // Not a stream iterator: it throws when the process ends while its file is read.
        std::ifstream in(process / "cmdline", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // The kernel separates the arguments with NUL bytes, so a word may match part of one
        // argument but cannot span two.
        const std::string commandLine = text.str();
        if (!std::all_of(words.begin(), words.end(),
                         [&](const std::string& word) { return commandLine.find(word) != std::string::npos; }))
            continue;
        std::ifstream stat(process / "stat");
        std::string pid, command, state;
        stat >> pid >> command >> state;
        if (state != "Z")
            return true;
    }
    return false;
}

}  // namespace pelko::testing
