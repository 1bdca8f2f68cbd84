// Walking down from the root, keeping the folders that the next path shares with the last.
#include "platform/files/OpenFolderChain.h"

#include <algorithm>
#include <cerrno>

namespace pelko::platform {

OpenFolderChain::OpenFolderChain(const OpenFolder& root) : m_root(root) {}

std::pair<std::string_view, std::string_view> OpenFolderChain::split(std::string_view relative) {
    const auto slash = relative.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

const OpenFolder* OpenFolderChain::folder(std::string_view relative) {
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start < relative.size();) {
        const auto slash = std::min(relative.find('/', start), relative.size());
        names.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    std::size_t kept = 0;
    while (kept < names.size() && kept < m_opened.size() && m_opened[kept].first == names[kept])
        ++kept;
    m_opened.erase(m_opened.begin() + std::ptrdiff_t(kept), m_opened.end());
    for (std::size_t level = kept; level < names.size(); ++level) {
        const std::string name(names[level]);
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return nullptr;
        }
        const OpenFolder& above = m_opened.empty() ? m_root : m_opened.back().second;
        auto opened = above.openFolder(name);
        if (!opened)
            return nullptr;
        m_opened.emplace_back(name, std::move(*opened));
    }
    return m_opened.empty() ? &m_root : &m_opened.back().second;
}

}  // namespace pelko::platform
