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
      m_widening(std::move(widening)) {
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

std::string OpenFolderChain::pathOf(std::size_t level, const std::string& name) const {
    return level == 0 ? name : pathTo(level - 1) + "/" + name;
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
    while (m_opened.size() > level) {
        left(m_opened.back(), m_opened.size() - 1);
        m_opened.pop_back();
    }
    m_deepest = std::move(reached);
}

void OpenFolderChain::left(const Level& level, std::size_t depth) {
    if (level.widened && m_widening.after)
        m_widening.after(pathTo(depth));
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
        const int descriptor = m_deepest->descriptor();
        struct stat status {};
        if (last.widened && last.widened->putBack(descriptor) && m_putBack &&
            ::fstat(descriptor, &status) == 0)
            m_putBack(pathTo(m_opened.size() - 1), status);
        left(last, m_opened.size() - 1);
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
        const OpenFolder& above = m_opened.empty() ? m_root : *m_deepest;
        if (makeMode) {
            const auto status = above.entryStatus(name);
            if (status && !S_ISDIR(status->st_mode)) {
                if (!inTheWay || !inTheWay(pathOf(level, name), *status)) {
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
        std::optional<WidenedMode> widened;
        if (m_ownerAccess != 0) {
            widened =
                WidenedMode::widen(above.descriptor(), name, m_ownerAccess, [&](WidenedMode& mode) {
                    return !m_widening.before || m_widening.before(pathOf(level, name), mode);
                });
            if (!widened && errno != 0)
                return nullptr;
        }
        auto opened = above.openFolder(name);
        struct stat status {};
        if (!opened || ::fstat(opened->descriptor(), &status) != 0) {
            const int error = errno;
            if (widened) {
                widened->putBackAt(above.descriptor(), name);
                if (m_widening.after)
                    m_widening.after(pathOf(level, name));
            }
            errno = error;
            return nullptr;
        }
        m_opened.push_back({name, status.st_dev, status.st_ino, widened});
        // The folder above is let go: it is reached again through ".." or from the root.
        m_deepest = std::move(opened);
    }
    return m_opened.empty() ? &m_root : &*m_deepest;
}

void putBackOpened(const OpenFolder& top, const std::string& prefix, std::vector<OpenedFolder>& opened,
                   const WideningNotes& notes) {
    OpenFolderChain chain(top);
    for (auto folder = opened.rbegin(); folder != opened.rend(); ++folder) {
        const std::string_view below =
            std::string_view(folder->path).substr(prefix.empty() ? 0 : prefix.size() + 1);
        const auto [parent, name] = OpenFolderChain::split(below);
        if (const OpenFolder* holder = chain.folder(parent))
            folder->mode.putBackAt(holder->descriptor(), std::string(name));
        notes.done(folder->path);
    }
    opened.clear();
}

}  // namespace pelko::platform
