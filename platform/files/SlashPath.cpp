// A path lies under a folder when the folder's text is followed by "/" in it: a text prefix alone
// would put "ab" under "a".
#include "platform/files/SlashPath.h"

#include <algorithm>
#include <iterator>

namespace pelko::platform {

std::string parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool isAtOrUnder(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder))
        return false;
    return path.size() == folder.size() || folder.empty() || folder.back() == '/' ||
           path[folder.size()] == '/';
}

bool isPlainRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

bool ByFolders::operator()(std::string_view a, std::string_view b) const {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t at = 0; at < common; ++at) {
        if (a[at] == b[at])
            continue;
        // A folder's name ends at "/", which thus comes before every other byte.
        if (a[at] == '/' || b[at] == '/')
            return a[at] == '/';
        return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]);
    }
    return a.size() < b.size();
}

bool isAtOrUnderAny(const SlashPathSet& folders, std::string_view path) {
    // The folder that holds the path comes before it, and what lies between them lies under that
    // folder, which the set holds no path under: it is the last one not after the path.
    const auto after = folders.upper_bound(path);
    return after != folders.begin() && isAtOrUnder(path, *std::prev(after));
}

bool isAtOrAboveAny(const SlashPathSet& paths, std::string_view path) {
    const auto first = paths.lower_bound(path);
    return first != paths.end() && isAtOrUnder(*first, path);
}

void eraseAtOrUnder(SlashPathSet& paths, std::string_view folder) {
    for (auto at = paths.lower_bound(folder); at != paths.end() && isAtOrUnder(*at, folder);)
        at = paths.erase(at);
}

bool insertOutermost(SlashPathSet& folders, std::string folder) {
    if (isAtOrUnderAny(folders, folder))
        return false;
    eraseAtOrUnder(folders, folder);
    folders.insert(std::move(folder));
    return true;
}

}  // namespace pelko::platform
