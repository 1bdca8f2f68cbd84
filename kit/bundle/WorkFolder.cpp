// The lock is on the folder itself, taken after it is made: a cleaner may take it in between and
// remove the new folder, so a lock is trusted only while the path still names the locked folder.
#include "kit/bundle/WorkFolder.h"

#include "kit/bundle/FileMove.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"

#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

QString uuidText() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Exactly the prefix and a UUID: nothing a person names (a bundle has its extension) matches.
bool isWorkFolderName(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix))
        return false;
    const QString rest = QString::fromStdString(name.substr(prefix.size()));
    return rest.size() == 36 && !QUuid::fromString(rest).isNull() && rest == rest.toUpper();
}

}  // namespace

std::optional<WorkFolder> WorkFolder::lock(const fs::path& path, bool wait) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    int result;
    while ((result = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (result != 0)
        return std::nullopt;
    struct stat locked {
    }, named{};
    if (::fstat(fd.get(), &locked) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino)
        return std::nullopt;
    return WorkFolder(path, std::move(fd));
}

WorkFolder WorkFolder::create(const fs::path& parent, const std::string& prefix) {
    for (;;) {
        const fs::path path = parent / (prefix + uuidText().toStdString());
        if (::mkdir(path.c_str(), 0777) != 0)
            throw FileSystemError::fromErrno("create the folder", path);
        if (auto folder = lock(path, true))
            return std::move(*folder);
        // A clean-up took it for a leftover in the moment before the lock: make another.
    }
}

void WorkFolder::forEachLeftover(const fs::path& parent, const std::string& prefix,
                                 const std::function<void(WorkFolder&)>& handle) {
    std::error_code error;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error))
        if (isWorkFolderName(it->path().filename().string(), prefix))
            candidates.push_back(it->path());
    for (const auto& path : candidates)
        if (auto folder = lock(path, false))
            handle(*folder);
}

void WorkFolder::publishAs(const fs::path& target) {
    moveItem(m_path, target);
    const fs::path from = m_path.parent_path();
    m_path = target;
    syncFolder(target.parent_path());
    if (from != target.parent_path())
        syncFolder(from);
}

void WorkFolder::remove() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

}  // namespace pelko::kit
