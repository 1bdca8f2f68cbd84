// Walking down from the root, keeping the folders that the next path shares with the last, and
// holding only the deepest of them open.
#include "platform/files/OpenFolderChain.h"

#include <algorithm>
#include <cerrno>

namespace pelko::platform {

namespace {

template <typename Level>
bool isFolderOf(const OpenFolder& folder, const Level& level) {
    struct stat status {};
    return ::fstat(folder.descriptor(), &status) == 0 && status.st_dev == level.device &&
           status.st_ino == level.inode;
}

}  // namespace

OpenFolderChain::OpenFolderChain(const OpenFolder& root, mode_t ownerAccess, PutBack putBack,
                                 WideningNotes widening)
    : m_root(root),
      m_ownerAccess(ownerAccess & S_IRWXU),
      m_putBack(std::move(putBack)),
      m_widened(std::move(widening), 0) {
    // Opening a folder at all takes reading and searching it.
    if (m_ownerAccess != 0)
        m_ownerAccess |= S_IRUSR | S_IXUSR;
}

OpenFolderChain::~OpenFolderChain() {
    clear();
}

void OpenFolderChain::clear() {
    leaveFrom(0);
}

std::pair<std::string_view, std::string_view> OpenFolderChain::split(std::string_view relative) {
    const auto slash = relative.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

const OpenFolder* OpenFolderChain::folder(std::string_view relative) {
    return walk(relative, std::nullopt, {});
}

const OpenFolder* OpenFolderChain::makeFolders(std::string_view relative, mode_t mode, const InTheWay& inTheWay) {
    return walk(relative, mode, inTheWay);
}

std::string OpenFolderChain::pathTo(std::size_t level) const {
    std::string path;
    for (std::size_t i = 0; i <= level && i < m_opened.size(); ++i)
        path += (i == 0 ? "" : "/") + m_opened[i].name;
    return path;
}

void OpenFolderChain::reachAgain() {
    // Down from the root, each level taken only when it is still the folder the chain went down
    // through. Past one that is not (moved or removed meanwhile), the levels are out of reach:
    // their modes stay as they are.
    std::optional<OpenFolder> reached;
    std::size_t level = 0;
    for (; level < m_opened.size(); ++level) {
        auto next = (level == 0 ? m_root : *reached).openFolder(m_opened[level].name);
        if (!next || !isFolderOf(*next, m_opened[level]))
            break;
        reached = std::move(next);
    }
    if (m_opened.size() > level) {
        m_widened.leaveUnder(level == 0 ? std::string() : pathTo(level - 1));
        m_opened.resize(level);
    }
    m_deepest = std::move(reached);
}

void OpenFolderChain::leaveFrom(std::size_t level) {
    // Deepest first, each through its own descriptor, so a folder above put back already is no
    // obstacle. The folder above is opened before the mode of the one left is put back: going up
    // takes searching it.
    while (m_opened.size() > level) {
        if (!m_deepest) {
            reachAgain();
            continue;
        }
        const Level& last = m_opened.back();
        std::optional<OpenFolder> above;
        if (m_opened.size() > 1) {
            above = m_deepest->openAbove();
            if (above && !isFolderOf(*above, m_opened[m_opened.size() - 2]))
                above.reset();
        }
        if (last.widened) {
            const int descriptor = m_deepest->descriptor();
            const std::string path = pathTo(m_opened.size() - 1);
            struct stat status {};
            if (m_widened.leaveThrough(path, descriptor) && m_putBack && ::fstat(descriptor, &status) == 0)
                m_putBack(path, status);
        }
        m_opened.pop_back();
        m_deepest = std::move(above);
    }
}

const OpenFolder* OpenFolderChain::walk(std::string_view relative, std::optional<mode_t> makeMode,
                                        const InTheWay& inTheWay) {
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start < relative.size();) {
        const auto slash = std::min(relative.find('/', start), relative.size());
        names.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    std::size_t kept = 0;
    while (kept < names.size() && kept < m_opened.size() && m_opened[kept].name == names[kept])
        ++kept;
    leaveFrom(kept);
    if (!m_opened.empty() && !m_deepest)
        reachAgain();
    for (std::size_t level = m_opened.size(); level < names.size(); ++level) {
        const std::string name(names[level]);
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return nullptr;
        }
        // Its path from the root: the relative path up to its name.
        const std::string_view path =
            relative.substr(0, names[level].data() + names[level].size() - relative.data());
        const OpenFolder& above = m_opened.empty() ? m_root : *m_deepest;
        if (makeMode) {
            const auto status = above.entryStatus(name);
            if (status && !S_ISDIR(status->st_mode)) {
                if (!inTheWay || !inTheWay(std::string(path), *status)) {
                    errno = ENOTDIR;
                    return nullptr;
                }
                if (const int error = above.remove(name)) {
                    errno = error;
                    return nullptr;
                }
            }
            if (!status || !S_ISDIR(status->st_mode))
                if (::mkdirat(above.descriptor(), name.c_str(), *makeMode) != 0 && errno != EEXIST)
                    return nullptr;
        }
        const auto widened =
            m_ownerAccess != 0 ? m_widened.widen(above.descriptor(), name, path, m_ownerAccess) : false;
        if (!widened)
            return nullptr;
        auto opened = above.openFolder(name);
        struct stat status {};
        if (!opened || ::fstat(opened->descriptor(), &status) != 0) {
            const int error = errno;
            if (*widened)
                m_widened.leave(path, above.descriptor(), name);
            errno = error;
            return nullptr;
        }
        m_opened.push_back({name, status.st_dev, status.st_ino, *widened});
        // The folder above is let go: it is reached again through ".." or from the root.
        m_deepest = std::move(opened);
    }
    return m_opened.empty() ? &m_root : &*m_deepest;
}

}  // namespace pelko::platform
