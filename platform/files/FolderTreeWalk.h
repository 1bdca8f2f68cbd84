#pragma once
// The one way down a folder tree that came from someone else (a bundle's leftovers, a guest's
// working copy): entry after entry, never through a link, with memory in proportion to the depth,
// two descriptors however deep the tree goes, and no deeper than any path a program could open.
// A tree nested deeper than that was made to hurt whoever walks it.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::platform {

class FolderTreeWalk {
public:
    // The longest path, from the walk's folder down, that the walk goes to: the longest path a
    // program can name at once (PATH_MAX, less the NUL that ends it). The guest's disk keeps no
    // longer path, so what the walk passes over is exactly what the disk cannot take.
    static constexpr std::size_t longestPath = 4095;

    struct Entry {
        // From the walk's folder down, "/"-separated, the walk's prefix first.
        std::string_view path;
        std::string_view name;
        // The entry's own: a link's, not its target's.
        const struct stat& status;
        // The folder that holds the entry, for reaching it without a path.
        int folder;
    };

    // Where and why a walk stopped.
    struct Failure {
        // An error number; ENAMETOOLONG when the tree goes deeper than longestPath.
        int error = 0;
        // The path from the walk's folder of the entry or folder where it stopped.
        std::string path;

        bool tooDeep() const;
        // One sentence for people, `root` being the folder the paths start from; a walk that went
        // too deep names the entry of `root` it went too deep in.
        std::string sentence(const std::filesystem::path& root) const;
        bool operator==(const Failure&) const = default;
    };

    // What an entry that cannot be looked at, a folder that cannot be opened or read, and an entry
    // deeper than longestPath mean for the walk: passed over (a folder's contents then stay
    // unknown), or the end of the walk. An entry gone meanwhile is passed over either way.
    enum class Unreadable { passedOver, stops };

    // A step's answer: 0 to go on, or an error number that ends the walk there.
    using Step = std::function<int(const Entry&)>;
    // Told, when unreadable things are passed over, of each entry that could not be looked at and
    // each folder whose contents stay unknown, in whole or in part (not of what lies too deep,
    // which the walk's result tells): its path and the error.
    using PassedOver = std::function<void(const Failure&)>;

    FolderTreeWalk(Unreadable unreadable, Step visit, Step leave = {}, PassedOver passedOver = {});

    // Walks what the folder `folder` holds (not the folder itself): `visit` sees each entry, a
    // folder before what it holds, and `leave` each folder again after it; what a step removes is
    // never missed nor met twice. Paths start with `prefix` (empty: the entries' own names). The
    // descriptor stays the caller's. Nothing when the walk went through the whole tree; when it
    // passes over what lies too deep, it goes through the rest and then tells the first such entry.
    std::optional<Failure> walk(int folder, const std::string& prefix = {}) const;

    // Removes the entry `name` of `folder` as it stands: a link itself and never its target, a
    // folder with everything in it. Nothing also when nothing is there. Of a tree nested deeper
    // than longestPath, what lies too deep and the folders on the way to it stay.
    static std::optional<Failure> removeEntry(int folder, const std::string& name);

private:
    Unreadable m_unreadable;
    Step m_visit;
    Step m_leave;
    PassedOver m_passedOver;
};

}  // namespace pelko::platform
