// The lock is on the folder itself, taken after it is made: a cleaner may take it in between and
// remove the new folder, so a lock is trusted only while the name still names the locked folder.
#include "kit/bundle/WorkFolder.h"

#include "kit/bundle/FileMove.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"

#include "platform/files/FolderTreeWalk.h"
#include "platform/text/TerminalText.h"

#include <QLoggingCategory>
#include <QUuid>

#include <sys/stat.h>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

Q_LOGGING_CATEGORY(workFolderLog, "pelkovm.bundle")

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

std::optional<WorkFolder> WorkFolder::lock(const platform::OpenFolder& parent, const std::string& name,
                                           bool wait) {
    auto folder = parent.openFolder(name);
    if (!folder || !lockWhileNamed(folder->descriptor(), parent.descriptor(), name.c_str(), wait))
        return std::nullopt;
    auto parentCopy = parent.openAgain();
    if (!parentCopy)
        return std::nullopt;
    return WorkFolder(parent.path() / name, std::move(*parentCopy), std::move(*folder));
}

WorkFolder WorkFolder::create(const fs::path& parent, const std::string& prefix) {
    const platform::OpenFolder in = openFolder(parent);
    for (;;) {
        const std::string name = prefix + uuidText().toStdString();
        if (::mkdirat(in.descriptor(), name.c_str(), 0700) != 0)
            throw FileSystemError::fromErrno("create the folder", parent / name);
        if (auto folder = lock(in, name, true))
            return std::move(*folder);
        // A clean-up took it for a leftover in the moment before the lock: make another.
    }
}

void WorkFolder::forEachLeftover(const fs::path& parent, const std::string& prefix,
                                 const std::function<void(WorkFolder&)>& handle) {
    const auto in = platform::OpenFolder::open(parent);
    if (!in)
        return;
    in->forEachEntryOfType([&](const std::string& name) { return isWorkFolderName(name, prefix); }, S_IFDIR,
                           [&](const std::string& name) {
                               if (auto folder = lock(*in, name, false))
                                   handle(*folder);
                           });
}

void WorkFolder::publishAs(const fs::path& target) {
    moveItem(m_path, target);
    const fs::path from = m_path.parent_path();
    m_path = target;
    if (auto parent = platform::OpenFolder::open(target.parent_path()))
        m_parent = std::move(*parent);
    syncFolder(target.parent_path());
    if (from != target.parent_path())
        syncFolder(from);
}

void WorkFolder::remove() {
    const auto failure = platform::FolderTreeWalk::removeEntry(m_parent.descriptor(), m_path.filename().string());
    // Anything else the next clean-up tries again; a tree too deep stays, and whoever lists the
    // library is told why.
    if (failure && failure->tooDeep())
        qCWarning(workFolderLog).noquote()
            << QString::fromStdString(platform::terminalSafeText(failure->sentence(m_path.parent_path())));
}

}  // namespace pelko::kit
