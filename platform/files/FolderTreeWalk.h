#pragma once
// The one way down a folder tree that came from someone else (a bundle's leftovers, a guest's
// working copy): entry after entry, never through a link, with memory in proportion to the depth,
// two descriptors however deep the tree goes, and no deeper than any path a program could open.
// A tree nested deeper than that was made to hurt whoever walks it.

#include "platform/files/WidenedMode.h"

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

    // The order of a folder's entries: as the file system lists them, or in byte order of their
    // names (the folder's names are then read whole before its first entry is seen, and held
    // while the walk is below it), so that the paths of a folder's entries come in byte order.
    enum class Order { asListed, byName };
    // Which entries `visit` sees: all, or only folders (and entries whose kind the listing does not
    // tell), so that a walk that wants only folders costs no look at each file.
    enum class Seen { everyEntry, folders };
    // When an entry is looked at: just before its step, or (in byte order of names only) with the
    // entries after it in its folder up to its next folder, on a few threads at once, through one
    // descriptor more (in turn when there is none to be had): a look costs the kernel a few
    // microseconds, mostly waiting on memory, which a million entries make seconds on one thread.
    // Ahead is for walks whose steps change no entry but their own: an entry that a step removes
    // or replaces may be met as it was looked at.
    enum class Looks { inTurn, ahead };

    // Which entries the walk goes to at all, told each entry's folder (its path from the walk's
    // folder) and name before the entry is looked at: one it refuses is neither looked at nor
    // seen, so that a walk to a few entries of a large folder looks at those only.
    using Narrowing = std::function<bool(std::string_view folder, std::string_view name)>;

    // A step's answer: 0 to go on, or an error number that ends the walk there. `visit` may also
    // answer notInside for a folder: what it holds is not walked, and it is not left.
    using Step = std::function<int(const Entry&)>;
    static constexpr int notInside = -1;
    // Told, when unreadable things are passed over, of each entry that could not be looked at,
    // each folder whose contents stay unknown, in whole or in part, and each entry that lies too
    // deep (ENAMETOOLONG, which the walk's result tells of the first): its path and the error.
    using PassedOver = std::function<void(const Failure&)>;

    // How a walk goes, each knob by its name ({.unreadable = ..., .visit = ..., .order = ...}).
    struct Options {
        Unreadable unreadable = Unreadable::stops;
        Step visit{};
        Step leave{};
        PassedOver passedOver{};
        Order order = Order::asListed;
        Seen seen = Seen::everyEntry;
        Looks looks = Looks::inTurn;
        Narrowing narrowing{};
    };

    explicit FolderTreeWalk(Options options) : m_options(std::move(options)) {}

    // Walks what the folder `folder` holds (not the folder itself): `visit` sees each entry, a
    // folder before what it holds, and `leave` each folder again after it (also one the walk
    // could not go into, told just before); what a step removes is never missed nor met twice.
    // Paths start with `prefix` (empty: the entries' own names). The descriptor stays the
    // caller's. Nothing when the walk went through the whole tree; when it passes over what lies
    // too deep, it goes through the rest and then tells the first such entry.
    std::optional<Failure> walk(int folder, const std::string& prefix = {}) const;

    // Removes the entry `name` of `folder` as it stands: a link itself and never its target, a
    // folder with everything in it. Nothing also when nothing is there. Of a tree nested deeper
    // than longestPath, what lies too deep and the folders on the way to it stay. A folder whose
    // mode keeps its owner out is opened to them to be emptied, `notes` told of it by its path
    // from `folder` ("name", "name/inner"); what is not removed in the end has its own mode back.
    static std::optional<Failure> removeEntry(int folder, const std::string& name,
                                              const WideningNotes& notes = {});

private:
    Options m_options;
};

}  // namespace pelko::platform
