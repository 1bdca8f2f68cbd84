#pragma once
// A hidden folder in which an operation builds something that one rename then publishes (a
// snapshot, a clone, the files a revert puts in place). The operation holds an exclusive flock on
// the folder for as long as it runs, so that whoever cleans up later can tell the folder of a
// live operation from the leftover of one that was cut short: the kernel drops the flock of a
// killed process.

#include "platform/files/UniqueFd.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelko::kit {

class WorkFolder {
public:
    // Makes and locks a fresh "<parent>/<prefix><UUID>". FileSystemError when it cannot.
    static WorkFolder create(const std::filesystem::path& parent, const std::string& prefix);

    // Calls `handle` with each folder in `parent` named "<prefix><UUID>" that no live operation holds,
    // locked for the call. The folders of live operations are passed over.
    static void forEachLeftover(const std::filesystem::path& parent, const std::string& prefix,
                                const std::function<void(WorkFolder&)>& handle);

    WorkFolder(WorkFolder&&) = default;
    WorkFolder& operator=(WorkFolder&&) = default;

    const std::filesystem::path& path() const { return m_path; }

    // Renames the folder to `target` (never over anything) and flushes the folders on both sides
    // of the rename. The lock is kept; FileSystemError (EEXIST when `target` is taken) leaves the
    // folder where it was.
    void publishAs(const std::filesystem::path& target);

    // Removes the folder and everything in it, still under the lock; errors are ignored, as the
    // next clean-up tries again.
    void remove();

private:
    WorkFolder(std::filesystem::path path, platform::UniqueFd fd)
        : m_path(std::move(path)), m_fd(std::move(fd)) {}
    // The locked folder at `path`, or nothing when it is gone or `wait` is false and someone
    // holds it.
    static std::optional<WorkFolder> lock(const std::filesystem::path& path, bool wait);

    std::filesystem::path m_path;
    platform::UniqueFd m_fd;
};

}  // namespace pelko::kit
