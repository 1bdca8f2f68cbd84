// Guest path resolution: text normalisation first, then a walk through the host folders that
// follows symbolic links itself, so that where a link really leads is what gets checked.
#include "peers/guest/GuestFileSystem.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileWriter.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/SlashPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace pelko::guest {

namespace {

// Empty components are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The leading
// slash is lost as well: a caller to whom it matters has to look for it itself, as walk() does for
// link targets.
std::vector<std::string> splitComponents(std::string_view text) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto slash = text.find('/', start);
        const auto end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start)
            components.emplace_back(text.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return components;
}

std::string joinGuest(const std::vector<std::string>& components, std::size_t from = 0) {
    std::string text;
    for (std::size_t i = from; i < components.size(); ++i)
        text += "/" + components[i];
    return text.empty() ? "/" : text;
}

bool isInside(const fs::path& candidate, const fs::path& base) {
    return platform::isAtOrUnder(candidate.native(), base.native());
}

// "/Volumes/My Shared Files" and what is below it: the shares, not the root's own folders.
bool isOnSharedVolume(const std::vector<std::string>& components) {
    // The size is tested first, which keeps both indexes in range. The spelling has to match
    // exactly, so callers pass components of a path that is already normalised.
    return components.size() >= 2 && components[0] == "Volumes" && components[1] == "My Shared Files";
}

// Follows the components from base the way the kernel would, links included, without needing
// the last components to exist.
fs::path walk(const fs::path& base, const std::vector<std::string>& components,
              const std::string& guestPath) {
    // What is still to be followed, with a link's target put in front of the rest. From base /r
    // with "l/f", where l links to "../x", the queue becomes "..", "x", "f" and the walk ends at
    // /x/f, which resolve() then refuses.
    std::deque<std::string> pending(components.begin(), components.end());
    fs::path current = base;
    int links = 0;
    while (!pending.empty()) {
        const std::string component = pending.front();
        pending.pop_front();
        if (component.empty() || component == ".")
            continue;
        // Taken from where the links before it have led, as the kernel does, and not from the text
        // of the path. At "/" it stays at "/".
        if (component == "..") {
            current = current.parent_path();
            continue;
        }
        const fs::path next = current / component;
        struct stat info {};
        // A component that lstat cannot find is taken as it stands, which lets a path be resolved
        // before its file is made.
        if (::lstat(next.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            // Counted over the whole walk, so a link that leads to itself ends here at the 41st
            // step instead of looping for good.
            if (++links > 40)
                throw GuestError("The path " + guestPath + " has too many levels of symbolic links.");
            std::error_code error;
            const fs::path target = fs::read_symlink(next, error);
            if (error)
                throw GuestError("The link in " + guestPath + " cannot be read.");
            const auto targetComponents = splitComponents(target.string());
            pending.insert(pending.begin(), targetComponents.begin(), targetComponents.end());
            // An absolute target starts again at the host's "/", not at the guest's root. A
            // relative one goes on from the folder that holds the link, because current has not
            // yet moved to next.
            if (target.is_absolute())
                current = "/";
            continue;
        }
        current = next;
    }
    return current;
}

}  // namespace

namespace {

platform::OpenFolder openedRoot(const fs::path& root) {
    std::error_code error;
    // A failure here is left to the open below, which decides whether the folder can be used and
    // sets the errno that is reported.
    fs::create_directories(root, error);
    auto folder = platform::OpenFolder::open(root);
    if (!folder)
        throw GuestError("The guest's folder " + root.string() +
                         " cannot be opened: " + std::strerror(errno) + ".");
    return std::move(*folder);
}

}  // namespace

GuestFileSystem::GuestFileSystem(fs::path root, std::string userName,
                                 platform::GuestDiskWidenedNotes* widened)
    : GuestFileSystem(openedRoot(root), std::move(userName), widened) {}

// m_root takes its path from root before root is moved away. Members are initialised in the order
// the class declares them, so m_root has to stay declared ahead of m_rootFolder. The notes are
// held by plain pointer, may be null, and have to outlive this object.
GuestFileSystem::GuestFileSystem(platform::OpenFolder root, std::string userName,
                                 platform::GuestDiskWidenedNotes* widened)
    : m_root(root.path()),
      m_rootFolder(std::move(root)),
      m_userName(std::move(userName)),
      m_widened(widened) {
    // The name becomes one component of "Users/<name>", so a name that is empty, has a slash or is
    // a dot entry would put the home somewhere else.
    if (m_userName.empty() || m_userName.find('/') != std::string::npos || m_userName == "." ||
        m_userName == "..")
        m_userName = "user";
    if (!makeOwnFolders("Users/" + m_userName))
        throw GuestError("The guest's home folder " + hostHome().string() +
                         " cannot be made: " + std::strerror(errno) + ".");
    // Unlike the home, this folder may fail to be made without stopping the guest: the result is
    // not looked at.
    makeOwnFolders("Volumes/My Shared Files");
    // Comes after the folders are made, since canonical() throws for a path that does not exist.
    // resolve() walks from this form, so links in the root's own path do not upset its containment
    // check.
    m_canonicalRoot = fs::canonical(m_root);
}

bool GuestFileSystem::makeOwnFolders(const std::string& relative) {
    // The folders' modes are the guest's (a home of mode 000 stays so): the chain opens them for
    // the moment it makes what is missing in them.
    platform::OpenFolderChain chain(m_rootFolder, S_IRWXU, {}, ownWidening());
    // The callback hears of an entry standing where a folder is needed. Its true lets the folder
    // take that place, with a sentence kept in m_replaced; writeOwnFile() answers false to the
    // same question and refuses.
    return chain.makeFolders(relative, 0777, [&](const std::string& path, const struct stat& status) {
        m_replaced.push_back("Replaced the " +
                             std::string(S_ISLNK(status.st_mode)   ? "link"
                                         : S_ISREG(status.st_mode) ? "file"
                                                                   : "entry") +
                             " /" + path + " with the folder the guest needs there.");
        return true;
    }) != nullptr;
}

void GuestFileSystem::setShares(const std::vector<GuestShare>& shares) {
    std::vector<Mount> mounts;
    std::set<std::string> taken;
    for (const auto& share : shares) {
        // A share of several folders names each entry after its tag ("<tag>/<name>"); a single
        // folder is named after itself.
        std::string base;
        if (const auto slash = share.tag.find('/'); slash != std::string::npos)
            base = share.tag.substr(slash + 1);
        if (base.empty())
            base = share.path.filename().string();
        // A path with a trailing slash has an empty filename: "/x/Pics/" gets its "Pics" from the
        // parent path. For "/" both are empty and the tag is used.
        if (base.empty())
            base = share.path.parent_path().filename().string();
        if (base.empty())
            base = share.tag;
        std::string name = base;
        // Two shares named "Docs" become "Docs" and "Docs-2", in the order given. A third whose
        // own name is "Docs-2" becomes "Docs-2-2".
        for (int count = 2; taken.contains(name); ++count)
            name = base + "-" + std::to_string(count);
        taken.insert(name);
        mounts.push_back({name, share.path, share.readOnly});
    }
    // The list is built before the lock and put in place whole, so mounts() returns either the old
    // shares or the new ones. It returns a copy, which lets resolve() touch the disk without
    // holding the lock.
    std::lock_guard lock(m_mutex);
    m_mounts = std::move(mounts);
}

std::vector<GuestFileSystem::Mount> GuestFileSystem::mounts() const {
    std::lock_guard lock(m_mutex);
    return m_mounts;
}

// Works on the text alone: "~/a" and "a" are both under the home, and "~bob/x" is "/Users/bob/x".
// As ".." is cancelled before links are looked at, "/link/../a" is "/a" wherever the link leads,
// and a ".." at the top is dropped.
std::string GuestFileSystem::normalize(std::string_view guestPath) const {
    std::string text(guestPath);
    if (text == "~" || text.starts_with("~/"))
        text = home() + text.substr(1);
    else if (text.starts_with("~"))
        text = "/Users/" + text.substr(1);
    else if (!text.starts_with("/"))
        text = home() + "/" + text;
    std::vector<std::string> components;
    for (auto& component : splitComponents(text)) {
        if (component == ".")
            continue;
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
            continue;
        }
        components.push_back(std::move(component));
    }
    return joinGuest(components);
}

GuestFileSystem::Location GuestFileSystem::resolve(std::string_view guestPath) const {
    // The system calls take C strings and would stop at the NUL, acting on a shorter path than the
    // one checked.
    if (guestPath.find('\0') != std::string_view::npos)
        throw GuestError("A guest path cannot hold a NUL character.");
    const std::string guest = normalize(guestPath);
    const auto components = splitComponents(guest);

    fs::path base = m_canonicalRoot;
    std::vector<std::string> rest = components;
    bool readOnly = false;
    if (isOnSharedVolume(components)) {
        // The folder of the shares itself lies on no share. It is given as read-only, without a
        // walk, and with m_root as its base, which is why anchor() compares against both forms of
        // the root.
        if (components.size() == 2)
            return {m_root / "Volumes" / "My Shared Files", guest, true, true, m_root};
        bool found = false;
        for (const auto& mount : mounts()) {
            if (mount.name != components[2])
                continue;
            std::error_code error;
            // From here the share's folder is the base, so a link in a share that leads to another
            // share or to the guest's own disk counts as outside.
            base = fs::canonical(mount.host, error);
            if (error)
                throw GuestError::notFound("The shared folder " + mount.name + " is not available.");
            readOnly = mount.readOnly;
            rest.assign(components.begin() + 3, components.end());
            found = true;
            break;
        }
        if (!found)
            throw GuestError::notFound("No such file or folder: " + guest + ".");
    }
    const fs::path host = walk(base, rest, guest);
    // Judges where the walk ended, not its steps: a link that goes up out of the base and comes
    // back into it is accepted.
    if (!isInside(host, base))
        throw GuestError::forbidden("The path " + guest + " leads outside the guest's file system.");
    return {host, guest, readOnly, false, base};
}

GuestFileSystem::Anchor GuestFileSystem::anchor(const Location& location) const {
    // The guest's own files through the root held open, whatever its path names by now.
    auto folder = location.base == m_canonicalRoot || location.base == m_root
                      ? m_rootFolder.openAgain()
                      : platform::OpenFolder::open(location.base);
    if (!folder)
        throw GuestError::internal("The folder of " + location.guest +
                                   " cannot be opened: " + std::strerror(errno) + ".");
    // The host path as seen from the base: /r/Users/user/a under /r gives "Users/user/a". The base
    // itself gives ".", which is turned into an empty path.
    std::string relative = location.host.lexically_relative(location.base).generic_string();
    if (relative == ".")
        relative.clear();
    return {std::move(*folder), std::move(relative),
            location.base == m_canonicalRoot || location.base == m_root};
}

platform::WideningNotes GuestFileSystem::widening(const Anchor& anchor) const {
    // Folders of a share get empty notes, since the record of widened modes concerns the guest's
    // disk alone.
    return anchor.own ? ownWidening() : platform::WideningNotes{};
}

platform::WideningNotes GuestFileSystem::ownWidening() const {
    return m_widened ? m_widened->asNotes() : platform::WideningNotes{};
}

GuestFileSystem::Location GuestFileSystem::resolveWritable(std::string_view guestPath) const {
    auto location = resolve(guestPath);
    if (location.readOnly)
        throw GuestError::forbidden("The path " + location.guest + " is on a read-only share.");
    return location;
}

void GuestFileSystem::writeOwnFile(std::string_view guestPath, std::string_view bytes) const {
    writeOwnFile(guestPath, [&](int fd) {
        if (const int error = platform::DescriptorIO::writeAll(fd, bytes))
            throw GuestError::internal("The file " + std::string(guestPath) +
                                       " cannot be written: " + std::strerror(error) + ".");
    });
}

// Stricter than resolve(): a path is refused rather than tidied, and no link is followed. Since
// the chain makes missing folders, the checks on the text come before it, and a refused path
// leaves nothing behind.
void GuestFileSystem::writeOwnFile(std::string_view guestPath,
                                   const std::function<void(int fd)>& writeBytes) const {
    if (guestPath.find('\0') != std::string_view::npos)
        throw GuestError::forbidden("A guest path cannot hold a NUL character.");
    const std::string guest(guestPath);
    auto components = splitComponents(guest);
    // Refuses whatever normalize() would change, such as "~/a", "/a//b" or "/a/". "/" passes that
    // comparison but names no file, hence the second test.
    if (guest != normalize(guest) || components.empty())
        throw GuestError::forbidden("The path " + guest +
                                    " is not a plain path of a file on the guest's disk.");
    if (isOnSharedVolume(components))
        throw GuestError::forbidden("The path " + guest + " is on a shared folder, not on the guest's disk.");
    const std::string name = components.back();
    components.pop_back();
    std::string relative;
    for (const std::string& component : components)
        relative += (relative.empty() ? "" : "/") + component;
    // Each folder reached from the root's descriptor, made where missing; the guest's modes on
    // them (a Desktop of mode 500) are opened for the write and put back after it.
    platform::OpenFolderChain chain(m_rootFolder, S_IRWXU, {}, ownWidening());
    // Tells the two failures of makeFolders() apart: an entry in the way, named by the callback,
    // is a forbidden path, while an empty name means the system refused and errno says why.
    std::string blocked;
    bool blockedByLink = false;
    const platform::OpenFolder* folder =
        chain.makeFolders(relative, 0777, [&](const std::string& path, const struct stat& status) {
            blocked = "/" + path;
            blockedByLink = S_ISLNK(status.st_mode);
            return false;
        });
    if (!folder && !blocked.empty())
        throw GuestError::forbidden("The path " + guest + " leads through " + blocked + ", which is " +
                                    (blockedByLink ? "a link" : "no folder") + ".");
    if (!folder)
        throw GuestError::internal("The folder /" + relative +
                                   " of the guest's disk cannot be opened: " + std::strerror(errno) + ".");
    // A missing file is fine, as it is about to be made. The chain has to stay in scope until the
    // replacement is done, because it holds the folders open for the write.
    if (const auto status = folder->entryStatus(name); status && !S_ISREG(status->st_mode))
        throw GuestError::forbidden("The path " + guest + " is " +
                                    (S_ISLNK(status->st_mode) ? "a link" : "no regular file") + ".");
    GuestFileWriter::replace(*folder, name, writeBytes);
}

std::string GuestFileSystem::guestPathOf(const fs::path& hostPath) const {
    // Compares text only, against the root as it was given and not its canonical form, so hostPath
    // has to be spelled with that same root.
    const fs::path relative = hostPath.lexically_relative(m_root);
    return joinGuest(splitComponents(relative.generic_string()));
}

}  // namespace pelko::guest
