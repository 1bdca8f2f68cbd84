// Only the folder being read is open. Going down, the walk notes where it was in the folder it
// leaves (telldir) and closes it; coming back up it opens ".." from the folder it finished and
// takes it only when it is the very folder it came from (device and inode), so a folder moved
// elsewhere meanwhile never leads the walk out of the tree.
#include "platform/files/FolderTreeWalk.h"

#include "platform/files/EntryLookAhead.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedFolders.h"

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

// Reads the rest of the listing's names whole, each with its kind, in byte order: the kind tells
// where a batch of looks ends, and which entries a walk for folders passes by. 0, or the error
// number that cut the reading short.
int readByName(Listing& listing) {
    std::vector<std::pair<std::string, unsigned char>> kinds;
    int error = 0;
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
    std::sort(kinds.begin(), kinds.end());
    listing.names.reserve(kinds.size());
    listing.types.reserve(kinds.size());
    for (auto& [name, kind] : kinds) {
        listing.names.push_back(std::move(name));
        listing.types.push_back(kind);
    }
    return error;
}

// One walk down: the folder being read, the folders above it that it went into, and the path down
// to it. Each step answers 0 to go on, or the error number that ends the walk where the path is.
class Walking {
public:
    using Entry = FolderTreeWalk::Entry;
    using Failure = FolderTreeWalk::Failure;

    Walking(const FolderTreeWalk::Options& options, const std::string& prefix)
        : m_options(options), m_path(prefix) {}

    std::optional<Failure> run(int folder);

private:
    // Opens the walk's own folder to read it.
    int start(int folder);
    // The next entry's name, or nothing at the folder's end (errno then says whether reading
    // failed); m_type the entry's kind as the listing tells it (DT_UNKNOWN when it does not).
    const char* nextName();
    // Looks at the entry `item` of the folder being read, unless the walk passes it by.
    int meet(const char* item);
    // Shows the entry looked at to `visit`, and goes into it when it is a folder to go into.
    int visit(const std::string& name, const struct stat& status);
    // Goes into the folder `entry` just visited; one it cannot go into is passed over (and left)
    // or ends the walk.
    int goInto(const Entry& entry, std::size_t parentPathLength);
    // Back up to the folder above, at the place the walk left it, leaving the folder finished.
    int goUp();

    // A folder's listing over its own descriptor, in the walk's order; nothing when it cannot be
    // read at all (`error` then says why). One read in part is passed over or ends the walk
    // (`error`).
    std::optional<Listing> listingOf(UniqueFd descriptor, int& error) const;
    // Whether the walk goes to the entry `name` of the folder it is in.
    bool goesTo(std::string_view name) const {
        return !m_options.narrowing || m_options.narrowing(m_path, name);
    }
    // Looks at the entry `name` of the folder being read: 0, or the error number of the look.
    int look(const std::string& name, struct stat& status);
    // Looks at the name `at` of the listing, in turn or out of a batch looked at ahead.
    int lookAt(std::size_t at, struct stat& status);
    // When many entries follow the name `at` before the next folder (or entry of a kind the
    // listing does not tell, which the walk may go into), hands those to the helpers.
    void startBatch(std::size_t at);
    void passOver(int error, const std::string& what) const {
        if (m_options.passedOver)
            m_options.passedOver(Failure{error, what});
    }
    bool stops() const { return m_options.unreadable == FolderTreeWalk::Unreadable::stops; }
    bool byName() const { return m_options.order == FolderTreeWalk::Order::byName; }
    int here() const { return ::dirfd(m_listing.stream.get()); }
    std::string pathOf(const std::string& name) const { return m_path.empty() ? name : m_path + "/" + name; }

    const FolderTreeWalk::Options& m_options;
    std::string m_path;
    struct stat m_rootStatus {};
    Listing m_listing;
    std::vector<Level> m_levels;
    unsigned char m_type = DT_UNKNOWN;
    // Passed over, the first entry that lies too deep is told at the end.
    std::optional<Failure> m_tooDeep;
    // Made at the first batch worth handing over. The batch covers the names `m_batchFrom` on of
    // the folder being read.
    std::optional<EntryLookAhead> m_lookAhead;
    std::shared_ptr<EntryLookAhead::Batch> m_batch;
    std::size_t m_batchFrom = 0;
    std::size_t m_batchSize = 0;
};

std::optional<FolderTreeWalk::Failure> Walking::run(int folder) {
    if (const int error = start(folder))
        return Failure{error, m_path};
    for (;;) {
        int error = 0;
        if (const char* item = nextName()) {
            error = meet(item);
        } else {
            const int unread = errno;
            if (unread != 0 && stops())
                return Failure{unread, m_path};
            if (unread != 0)
                passOver(unread, m_path);
            if (m_levels.empty())
                return m_tooDeep;
            error = goUp();
        }
        if (error != 0)
            return Failure{error, m_path};
    }
}

int Walking::start(int folder) {
    if (::fstat(folder, &m_rootStatus) != 0)
        return errno;
    UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own)
        return errno;
    int unread = 0;
    auto opened = listingOf(std::move(own), unread);
    if (!opened || (unread != 0 && stops()))
        return unread;
    if (unread != 0)
        passOver(unread, m_path);
    m_listing = std::move(*opened);
    return 0;
}

const char* Walking::nextName() {
    errno = 0;
    m_type = DT_UNKNOWN;
    if (byName()) {
        if (m_listing.next == m_listing.names.size())
            return nullptr;
        m_type = m_listing.types[m_listing.next];
        return m_listing.names[m_listing.next++].c_str();
    }
    const dirent* item = ::readdir(m_listing.stream.get());
    if (item)
        m_type = item->d_type;
    return item ? item->d_name : nullptr;
}

int Walking::meet(const char* item) {
    if (m_options.seen == FolderTreeWalk::Seen::folders && m_type != DT_DIR && m_type != DT_UNKNOWN)
        return 0;
    const std::string name = item;
    if (name == "." || name == ".." || !goesTo(name))
        return 0;
    struct stat status {};
    if (const int error = look(name, status)) {
        if (error == ENOENT)
            return 0;
        if (stops())
            return error;
        passOver(error, pathOf(name));
        return 0;
    }
    if (m_path.size() + (m_path.empty() ? 0 : 1) + name.size() > FolderTreeWalk::longestPath) {
        if (stops())
            return ENAMETOOLONG;
        if (!m_tooDeep)
            m_tooDeep = Failure{ENAMETOOLONG, m_path};
        passOver(ENAMETOOLONG, pathOf(name));
        return 0;
    }
    return visit(name, status);
}

int Walking::visit(const std::string& name, const struct stat& status) {
    const std::size_t parentPathLength = m_path.size();
    if (!m_path.empty())
        m_path += '/';
    m_path += name;
    const Entry entry{m_path, std::string_view(m_path).substr(m_path.size() - name.size()), status, here()};
    const int answer = m_options.visit(entry);
    if (answer != 0 && answer != FolderTreeWalk::notInside)
        return answer;
    if (S_ISDIR(status.st_mode) && answer != FolderTreeWalk::notInside)
        return goInto(entry, parentPathLength);
    m_path.resize(parentPathLength);
    return 0;
}

int Walking::goInto(const Entry& entry, std::size_t parentPathLength) {
    const std::string name(entry.name);
    UniqueFd inner(::openat(entry.folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat innerStatus {};
    int error = 0;
    if (!inner || ::fstat(inner.get(), &innerStatus) != 0) {
        error = errno;
    } else {
        const long position = byName() ? 0 : ::telldir(m_listing.stream.get());
        auto innerListing = listingOf(std::move(inner), error);
        if (innerListing && (error == 0 || !stops())) {
            m_levels.push_back({name, innerStatus, position, std::move(m_listing.names),
                                std::move(m_listing.types), m_listing.next, parentPathLength});
            m_listing = std::move(*innerListing);
            // What was looked at ahead in the folder above is looked at again on the way back:
            // mostly nothing, as a batch ends at a folder.
            m_batch.reset();
            if (error != 0)
                passOver(error, m_path);
            return 0;
        }
    }
    if (error != ENOENT && stops())
        return error;
    if (error != ENOENT) {
        passOver(error, m_path);
        if (m_options.leave)
            if (const int answer = m_options.leave(entry))
                return answer;
    }
    m_path.resize(parentPathLength);
    return 0;
}

int Walking::goUp() {
    Level done = std::move(m_levels.back());
    m_levels.pop_back();
    UniqueFd parent(::openat(here(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parentStatus {};
    if (!parent || ::fstat(parent.get(), &parentStatus) != 0)
        return errno;
    if (!sameFile(parentStatus, m_levels.empty() ? m_rootStatus : m_levels.back().status))
        return ESTALE;
    Stream above = streamOf(std::move(parent));
    if (!above)
        return errno;
    m_listing = Listing{std::move(above), std::move(done.names), std::move(done.types), done.next};
    m_batch.reset();
    if (!byName())
        ::seekdir(m_listing.stream.get(), done.position);
    if (m_options.leave) {
        const Entry entry{m_path, std::string_view(m_path).substr(m_path.size() - done.name.size()),
                          done.status, here()};
        if (const int error = m_options.leave(entry))
            return error;
    }
    m_path.resize(done.parentPathLength);
    return 0;
}

std::optional<Listing> Walking::listingOf(UniqueFd descriptor, int& error) const {
    Listing listing{streamOf(std::move(descriptor)), {}, {}, 0};
    if (!listing.stream) {
        error = errno;
        return std::nullopt;
    }
    error = byName() ? readByName(listing) : 0;
    return listing;
}

int Walking::look(const std::string& name, struct stat& status) {
    if (byName())
        return lookAt(m_listing.next - 1, status);
    return ::fstatat(here(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int Walking::lookAt(std::size_t at, struct stat& status) {
    if (m_options.looks == FolderTreeWalk::Looks::ahead &&
        (!m_batch || at < m_batchFrom || at - m_batchFrom >= m_batchSize))
        startBatch(at);
    if (m_batch)
        return EntryLookAhead::look(*m_batch, at - m_batchFrom, status);
    return ::fstatat(here(), m_listing.names[at].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

void Walking::startBatch(std::size_t at) {
    m_batch.reset();
    std::size_t end = at;
    while (end < m_listing.names.size() && end - at < lookBatch) {
        if (end > at && !goesTo(m_listing.names[end]))
            break;
        const unsigned char kind = m_listing.types[end++];
        if (kind == DT_DIR || kind == DT_UNKNOWN)
            break;
    }
    if (end - at < fewestSharedLooks)
        return;
    if (!m_lookAhead)
        m_lookAhead.emplace(lookHelpers());
    m_batch = m_lookAhead->start(here(), m_listing.names, at, end);
    m_batchFrom = at;
    m_batchSize = end - at;
}

int unlinkEntry(int folder, std::string_view entry, int flags) {
    const std::string text(entry);
    return ::unlinkat(folder, text.c_str(), flags) == 0 || errno == ENOENT ? 0 : errno;
}

// Empties the folder `name` of `folder` and removes it, in a few passes where the file system
// needs them.
std::optional<FolderTreeWalk::Failure> removeFolder(int folder, const std::string& name,
                                                    const WideningNotes& notes) {
    using Entry = FolderTreeWalk::Entry;
    // The folders of the removal opened to their owner, the top first, by their paths from
    // `folder`: none held, a removal keeps to a few descriptors however deep it goes.
    WidenedFolders opened(notes, 0);
    const FolderTreeWalk removal(
        {.unreadable = FolderTreeWalk::Unreadable::stops,
         .visit =
             [&](const Entry& entry) {
                 if (!S_ISDIR(entry.status.st_mode))
                     return unlinkEntry(entry.folder, entry.name, 0);
                 // A folder whose mode keeps its owner out (000, 500) is emptied all the same; one
                 // that cannot be opened (or whose opening is not to be noted) keeps its mode, and
                 // the removal fails where it needs that.
                 opened.widen(entry.folder, std::string(entry.name), entry.path, S_IRWXU);
                 return 0;
             },
         // A folder left not empty is met again by the next pass, with its own mode meanwhile.
         .leave =
             [&](const Entry& entry) {
                 const std::string name(entry.name);
                 const int error = unlinkEntry(entry.folder, name, AT_REMOVEDIR);
                 if (error != 0)
                     opened.leave(entry.path, entry.folder, name);
                 else
                     opened.leaveRemoved(entry.path);
                 return error == ENOTEMPTY ? 0 : error;
             }});
    // A file system whose listing positions move as entries go (older tmpfs) may leave some for a
    // second pass; one that keeps refusing is reported.
    for (int pass = 0;; ++pass) {
        opened.widen(folder, name, name, S_IRWXU);
        const auto top = OpenFolder::openAt(folder, name);
        if (!top) {
            const int error = errno;
            opened.leave(name, folder, name);
            return error == ENOENT ? std::nullopt : std::optional(FolderTreeWalk::Failure{error, name});
        }
        const auto failure = removal.walk(top->descriptor(), name);
        opened.leaveUnder(name, *top);
        const int error = failure ? 0 : unlinkEntry(folder, name, AT_REMOVEDIR);
        if (failure || error != 0)
            opened.leaveThrough(name, top->descriptor());
        else
            opened.leaveRemoved(name);
        if (failure)
            return failure;
        if (error == 0)
            return std::nullopt;
        if (error != ENOTEMPTY || pass == 2)
            return FolderTreeWalk::Failure{error, name};
    }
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
    return Walking(m_options, prefix).run(folder);
}

std::optional<FolderTreeWalk::Failure> FolderTreeWalk::removeEntry(int folder, const std::string& name,
                                                                   const WideningNotes& notes) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(Failure{errno, name});
    if (S_ISDIR(status.st_mode))
        return removeFolder(folder, name, notes);
    if (const int error = unlinkEntry(folder, name, 0))
        return Failure{error, name};
    return std::nullopt;
}

}  // namespace pelko::platform
