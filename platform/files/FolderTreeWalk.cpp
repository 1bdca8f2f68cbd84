// Only the folder being read is open. Going down, the walk notes where it was in the folder it
// leaves (telldir) and closes it; coming back up it opens ".." from the folder it finished and
// takes it only when it is the very folder it came from (device and inode), so a folder moved
// elsewhere meanwhile never leads the walk out of the tree.
#include "platform/files/FolderTreeWalk.h"

#include "platform/files/EntryLookAhead.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/SlashPath.h"
#include "platform/files/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace pelko::platform {

namespace {

struct StreamCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};
using Stream = std::unique_ptr<DIR, StreamCloser>;

// A folder's listing over its own descriptor, which it takes.
Stream streamOf(UniqueFd folder) {
    Stream stream(::fdopendir(folder.get()));
    if (stream)
        folder.release();
    return stream;
}

// The folder being read: its listing, and, in byte order, its names read whole, the kind of each
// as the listing tells it, and the next one.
struct Listing {
    Stream stream;
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    std::size_t next = 0;
};

// Helpers that look at entries ahead of the walk (beside the walk itself, which looks at what
// they did not reach yet): as many as keep ahead of the walk on a loaded machine, with a core left
// to others. How many entries they are given at once: few enough that a batch is a small
// allocation.
std::size_t lookHelpers() {
    return std::min<std::size_t>(5, std::max(1u, std::thread::hardware_concurrency()) - 1);
}
constexpr std::size_t lookBatch = 1024;
// A batch shorter than this is looked at in turn: handing it over would cost more.
constexpr std::size_t fewestSharedLooks = 64;

// A folder the walk went into: enough to come back to its place in the folder above.
struct Level {
    std::string name;
    struct stat status;
    long position;
    // The names of the folder above still to be seen, in byte order.
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    std::size_t next;
    // The length of the path of the folder above.
    std::size_t parentPathLength;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool FolderTreeWalk::Failure::tooDeep() const {
    return error == ENAMETOOLONG;
}

std::string FolderTreeWalk::Failure::sentence(const std::filesystem::path& root) const {
    if (tooDeep()) {
        // The path where the walk stopped is itself too long to read: the entry it is in is named.
        const std::string top = path.substr(0, path.find('/'));
        return "'" + (root / top).string() + "' holds folders nested deeper than " +
               std::to_string(longestPath) + " bytes of path, which is left as it stands.";
    }
    return "'" + (path.empty() ? root : root / path).string() + "': " + std::strerror(error) + ".";
}

std::optional<FolderTreeWalk::Failure> FolderTreeWalk::walk(int folder, const std::string& prefix) const {
    std::string path = prefix;
    const auto failure = [&](int error) { return Failure{error, path}; };
    const auto passOver = [&](int error, const std::string& what) {
        if (m_options.passedOver)
            m_options.passedOver(Failure{error, what});
    };
    // A folder's listing over its own descriptor, in the walk's order; nothing when it cannot be
    // read at all. One read in part is passed over or ends the walk (`error`).
    const auto listingOf = [&](UniqueFd descriptor, int& error) -> std::optional<Listing> {
        Listing listing{streamOf(std::move(descriptor)), {}, {}, 0};
        std::vector<std::pair<std::string, unsigned char>> kinds;
        error = listing.stream ? 0 : errno;
        if (!listing.stream || m_options.order == Order::asListed)
            return listing.stream ? std::optional(std::move(listing)) : std::nullopt;
        for (;;) {
            errno = 0;
            const dirent* item = ::readdir(listing.stream.get());
            if (!item) {
                error = errno;
                break;
            }
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            kinds.emplace_back(item->d_name, item->d_type);
        }
        // Each name with its kind, which tells where a batch of looks ends, and which entries a
        // walk for folders passes by.
        std::sort(kinds.begin(), kinds.end());
        listing.names.reserve(kinds.size());
        listing.types.reserve(kinds.size());
        for (auto& [name, kind] : kinds) {
            listing.names.push_back(std::move(name));
            listing.types.push_back(kind);
        }
        return listing;
    };
    // Whether the walk goes to the entry `name` of the folder it is in.
    const auto goesTo = [&](std::string_view name) {
        return !m_options.narrowing || m_options.narrowing(path, name);
    };
    // Made at the first batch worth handing over. The batch covers the names `batchFrom` on of
    // the folder being read.
    std::optional<EntryLookAhead> lookAhead;
    std::shared_ptr<EntryLookAhead::Batch> batch;
    std::size_t batchFrom = 0;
    std::size_t batchSize = 0;
    // Looks at the name `at` of the listing, in turn or, when many entries follow it before the next
    // folder (or entry of a kind the listing does not tell, which the walk may go into), handing
    // those to the helpers. 0, or the error number of the look.
    const auto lookAt = [&](const Listing& listing, std::size_t at, struct stat& status) -> int {
        const int here = ::dirfd(listing.stream.get());
        if (m_options.looks == Looks::ahead && (!batch || at < batchFrom || at - batchFrom >= batchSize)) {
            batch.reset();
            std::size_t end = at;
            while (end < listing.names.size() && end - at < lookBatch) {
                if (end > at && !goesTo(listing.names[end]))
                    break;
                const unsigned char kind = listing.types[end++];
                if (kind == DT_DIR || kind == DT_UNKNOWN)
                    break;
            }
            if (end - at >= fewestSharedLooks) {
                if (!lookAhead)
                    lookAhead.emplace(lookHelpers());
                batch = lookAhead->start(here, listing.names, at, end);
                batchFrom = at;
                batchSize = end - at;
            }
        }
        if (batch)
            return EntryLookAhead::look(*batch, at - batchFrom, status);
        return ::fstatat(here, listing.names[at].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    };
    // The next entry's name, or nothing at the folder's end (errno then says whether reading
    // failed); `type` the entry's kind as the listing tells it (DT_UNKNOWN when it does not).
    unsigned char type = DT_UNKNOWN;
    const auto nextName = [&](Listing& listing) -> const char* {
        errno = 0;
        type = DT_UNKNOWN;
        if (m_options.order == Order::byName) {
            if (listing.next == listing.names.size())
                return nullptr;
            type = listing.types[listing.next];
            return listing.names[listing.next++].c_str();
        }
        const dirent* item = ::readdir(listing.stream.get());
        if (item)
            type = item->d_type;
        return item ? item->d_name : nullptr;
    };
    struct stat rootStatus {};
    if (::fstat(folder, &rootStatus) != 0)
        return failure(errno);
    UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own)
        return failure(errno);
    int unread = 0;
    auto opened = listingOf(std::move(own), unread);
    if (!opened || (unread != 0 && m_options.unreadable == Unreadable::stops))
        return failure(unread);
    if (unread != 0)
        passOver(unread, path);
    Listing listing = std::move(*opened);
    std::vector<Level> levels;
    // Passed over, the first entry that lies too deep is told at the end.
    std::optional<Failure> tooDeep;
    for (;;) {
        const char* item = nextName(listing);
        if (!item) {
            if (errno != 0 && m_options.unreadable == Unreadable::stops)
                return failure(errno);
            if (errno != 0)
                passOver(errno, path);
            if (levels.empty())
                return tooDeep;
            // Back up to the folder above, at the place the walk left it.
            Level done = std::move(levels.back());
            levels.pop_back();
            UniqueFd parent(
                ::openat(::dirfd(listing.stream.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat parentStatus {};
            if (!parent || ::fstat(parent.get(), &parentStatus) != 0)
                return failure(errno);
            if (!sameFile(parentStatus, levels.empty() ? rootStatus : levels.back().status))
                return failure(ESTALE);
            listing =
                Listing{streamOf(std::move(parent)), std::move(done.names), std::move(done.types), done.next};
            batch.reset();
            if (!listing.stream)
                return failure(errno);
            if (m_options.order == Order::asListed)
                ::seekdir(listing.stream.get(), done.position);
            if (m_options.leave) {
                const Entry entry{path, std::string_view(path).substr(path.size() - done.name.size()),
                                  done.status, ::dirfd(listing.stream.get())};
                if (const int error = m_options.leave(entry))
                    return failure(error);
            }
            path.resize(done.parentPathLength);
            continue;
        }
        if (m_options.seen == Seen::folders && type != DT_DIR && type != DT_UNKNOWN)
            continue;
        const std::string name = item;
        if (name == "." || name == ".." || !goesTo(name))
            continue;
        const int here = ::dirfd(listing.stream.get());
        struct stat status {};
        int lookError = 0;
        if (m_options.order == Order::byName)
            lookError = lookAt(listing, listing.next - 1, status);
        else if (::fstatat(here, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            lookError = errno;
        if (lookError != 0) {
            errno = lookError;
            if (errno == ENOENT)
                continue;
            if (m_options.unreadable == Unreadable::stops)
                return failure(errno);
            passOver(errno, path.empty() ? name : path + "/" + name);
            continue;
        }
        const std::size_t parentPathLength = path.size();
        if (parentPathLength + (path.empty() ? 0 : 1) + name.size() > longestPath) {
            if (m_options.unreadable == Unreadable::stops)
                return failure(ENAMETOOLONG);
            if (!tooDeep)
                tooDeep = failure(ENAMETOOLONG);
            passOver(ENAMETOOLONG, path.empty() ? name : path + "/" + name);
            continue;
        }
        if (!path.empty())
            path += '/';
        path += name;
        const Entry entry{path, std::string_view(path).substr(path.size() - name.size()), status, here};
        const int answer = m_options.visit(entry);
        if (answer != 0 && answer != notInside)
            return failure(answer);
        if (S_ISDIR(status.st_mode) && answer != notInside) {
            UniqueFd inner(::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat innerStatus {};
            if (inner && ::fstat(inner.get(), &innerStatus) == 0) {
                const long position =
                    m_options.order == Order::asListed ? ::telldir(listing.stream.get()) : 0;
                auto innerListing = listingOf(std::move(inner), unread);
                if (innerListing && (unread == 0 || m_options.unreadable == Unreadable::passedOver)) {
                    levels.push_back({name, innerStatus, position, std::move(listing.names),
                                      std::move(listing.types), listing.next, parentPathLength});
                    listing = std::move(*innerListing);
                    // What was looked at ahead in the folder above is looked at again on the way
                    // back: mostly nothing, as a batch ends at a folder.
                    batch.reset();
                    if (unread != 0)
                        passOver(unread, path);
                    continue;
                }
                errno = unread;
            }
            if (errno != ENOENT && m_options.unreadable == Unreadable::stops)
                return failure(errno);
            if (errno != ENOENT) {
                passOver(errno, path);
                if (m_options.leave)
                    if (const int error = m_options.leave(entry))
                        return failure(error);
            }
        }
        path.resize(parentPathLength);
    }
}

std::optional<FolderTreeWalk::Failure> FolderTreeWalk::removeEntry(int folder, const std::string& name,
                                                                   const WideningNotes& notes) {
    const auto unlinkEntry = [](int in, const std::string_view entry, int flags) {
        const std::string text(entry);
        return ::unlinkat(in, text.c_str(), flags) == 0 || errno == ENOENT ? 0 : errno;
    };
    // The folders of the pass opened to their owner, from the top down, by their paths.
    std::vector<OpenedFolder> opened;
    const FolderTreeWalk removal(
        {.unreadable = Unreadable::stops,
         .visit =
             [&](const Entry& entry) {
                 if (!S_ISDIR(entry.status.st_mode))
                     return unlinkEntry(entry.folder, entry.name, 0);
                 // A folder whose mode keeps its owner out (000, 500) is emptied all the same; one that
                 // cannot be opened (or whose opening is not to be noted) keeps its mode, and the
                 // removal fails where it needs that.
                 const std::string path(entry.path);
                 if (const auto mode = WidenedMode::widen(entry.folder, std::string(entry.name), S_IRWXU,
                                                          notes.noting(path)))
                     opened.push_back({path, *mode});
                 return 0;
             },
         // A folder left not empty is met again by the next pass, with its own mode meanwhile.
         .leave =
             [&](const Entry& entry) {
                 const std::string name(entry.name);
                 const int error = unlinkEntry(entry.folder, name, AT_REMOVEDIR);
                 // Below it, only folders the walk found gone as it was to go in.
                 while (!opened.empty() && isAtOrUnder(opened.back().path, entry.path)) {
                     if (error != 0 && opened.back().path == entry.path)
                         opened.back().mode.putBackAt(entry.folder, name);
                     notes.done(opened.back().path);
                     opened.pop_back();
                 }
                 return error == ENOTEMPTY ? 0 : error;
             }});
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(Failure{errno, name});
    if (!S_ISDIR(status.st_mode)) {
        if (const int error = unlinkEntry(folder, name, 0))
            return Failure{error, name};
        return std::nullopt;
    }
    // A file system whose listing positions move as entries go (older tmpfs) may leave some for a
    // second pass; one that keeps refusing is reported.
    for (int pass = 0;; ++pass) {
        const auto topMode = WidenedMode::widen(folder, name, S_IRWXU, notes.noting(name));
        const auto top = OpenFolder::openAt(folder, name);
        if (!top) {
            const int error = errno;
            if (topMode) {
                topMode->putBackAt(folder, name);
                notes.done(name);
            }
            return error == ENOENT ? std::nullopt : std::optional(Failure{error, name});
        }
        const auto failure = removal.walk(top->descriptor(), name);
        putBackOpened(*top, name, opened, notes);
        const int error = failure ? 0 : unlinkEntry(folder, name, AT_REMOVEDIR);
        if (topMode) {
            if (failure || error != 0)
                topMode->putBack(top->descriptor());
            notes.done(name);
        }
        if (failure)
            return failure;
        if (error == 0)
            return std::nullopt;
        if (error != ENOTEMPTY || pass == 2)
            return Failure{error, name};
    }
}

}  // namespace pelko::platform
