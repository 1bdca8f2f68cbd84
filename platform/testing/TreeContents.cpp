/*
 * Walks a folder recursively into a map sorted by relative path, so two snapshots can be compared
 * directly whatever order the directories were read in.
 */
#include "platform/testing/TreeContents.h"

#include <fstream>
#include <iterator>

namespace pelko::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> treeContents(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        // The entry's own status is taken, so a link to a folder or to nothing is still recorded
        // as a link.
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[name] = "link to " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            tree[name] = fs::is_directory(status) ? "<folder>" : "<special>";
        }
    }
    return tree;
}

}  // namespace pelko::testing
