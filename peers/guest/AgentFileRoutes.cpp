// The guest's files over the agent: the queue of files for the host, fetching one, listing a
// folder, making, deleting and moving, and opening a path on the desktop. Deleting and moving go
// relative to held folders and never through a link, at any depth and through folders shut to
// their owner.
#include "kit/protocol/FSListResponse.h"
#include "kit/protocol/FileListResponse.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/AgentRoutes.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/PartialName.h"
#include "peers/guest/RequestBody.h"
#include "platform/files/FolderTreeCopy.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/NoReplaceRename.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/SlashPath.h"
#include "platform/files/WidenedMode.h"

#include <QByteArray>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace pelko::guest {

using kit::HTTPStatus;
using kit::HTTPUtilities;

namespace {

constexpr std::uintmax_t maxFetchBytes = 1024ull * 1024 * 1024;
constexpr std::string_view filesPrefix = "/api/v1/files/";

std::string percentDecoded(const std::string& text) {
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

std::string octal(unsigned mode) {
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), mode & 07777u, 8);
    return std::string(buffer, result.ptr);
}

std::string fileQueue(Guest& guest, const HTTPRequest&) {
    return jsonReply(kit::FileListResponse{guest.fileQueue()}.encode());
}

std::string clearFileQueue(Guest& guest, const HTTPRequest&) {
    guest.clearFileQueue();
    return okReply();
}

std::string fetchFile(Guest& guest, const HTTPRequest& request) {
    const std::string encodedPath = request.path().substr(filesPrefix.size());
    const auto location = guest.fileSystem().resolve(percentDecoded(encodedPath));
    std::error_code error;
    struct stat info {};
    if (::stat(location.host.c_str(), &info) != 0)
        throw GuestError::notFound("No such file: " + location.guest + ".");
    if (!S_ISREG(info.st_mode))
        throw GuestError("The path " + location.guest + " is not a file.");
    if (static_cast<std::uintmax_t>(info.st_size) > maxFetchBytes)
        throw GuestError("The file " + location.guest + " is larger than 1 GiB.");
    std::ifstream in(location.host, std::ios::binary);
    if (!in)
        throw GuestError::forbidden("The file " + location.guest + " cannot be read.");
    std::string data(static_cast<std::size_t>(info.st_size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return HTTPUtilities::buildResponse(HTTPStatus::ok, "application/octet-stream", data,
                                        {{"X-Permissions", octal(info.st_mode)}});
}

std::string listDirectory(Guest& guest, const HTTPRequest& request) {
    auto& files = guest.fileSystem();
    // The path as bytes, so that a folder whose name is not UTF-8, as the listing gives it, can be listed.
    const auto location = files.resolve(HTTPUtilities::parseQueryBytes(request.target, "path").value_or("~"));
    kit::FSListResponse listing{location.guest, {}};
    if (location.isShareList) {
        for (const auto& mount : files.mounts())
            listing.entries.push_back({mount.name, true, 0, 0});
        return jsonReply(listing.encode());
    }
    std::error_code error;
    if (!fs::exists(location.host, error))
        throw GuestError::notFound("No such folder: " + location.guest + ".");
    if (!fs::is_directory(location.host, error))
        throw GuestError("The path " + location.guest + " is not a folder.");
    for (fs::directory_iterator it(location.host, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        listing.entries.push_back({it->path().filename().string(), S_ISDIR(info.st_mode),
                                   static_cast<std::int64_t>(info.st_size), modified});
    }
    if (error)
        throw GuestError::forbidden("The folder " + location.guest + " cannot be read.");
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const kit::FSEntry& a, const kit::FSEntry& b) { return a.name < b.name; });
    return jsonReply(listing.encode());
}

std::string makeFolder(Guest& guest, const HTTPRequest& request) {
    const auto location =
        guest.fileSystem().resolveWritable(RequestBody(request.body).requiredGuestPath("path"));
    std::error_code error;
    fs::create_directories(location.host, error);
    if (error || !fs::is_directory(location.host))
        throw GuestError("The folder " + location.guest + " cannot be made.");
    return okReply();
}

// An entry as its folder and its own name: the folder's path goes where its links lead (never
// outside the guest), the name is taken as it stands, so an entry that is a link is the link.
struct EntryPlace {
    GuestFileSystem::Location folder;
    std::string name;
    // The entry's path as the guest names it.
    std::string guest;

    fs::path host() const { return folder.host / name; }
};

EntryPlace placeOf(const GuestFileSystem& files, const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw GuestError("A guest path cannot hold a NUL character.");
    const std::string guest = files.normalize(path);
    const auto slash = guest.rfind('/');
    return {files.resolveWritable(slash == 0 ? "/" : guest.substr(0, slash)), guest.substr(slash + 1), guest};
}

// The root, the shares and the folders the guest cannot be without, under any name.
bool isKept(const GuestFileSystem& files, const EntryPlace& place) {
    if (place.name.empty() || place.folder.isShareList)
        return true;
    const fs::path host = place.host();
    return host == files.resolve("~").host || host == files.resolve("/Users").host ||
           host == files.resolve("/Volumes").host / "My Shared Files";
}

std::string reasonOf(const platform::FolderTreeWalk::Failure& failure) {
    return failure.tooDeep() ? "it holds folders nested deeper than a path can name"
                             : std::strerror(failure.error);
}

// The folder of an entry, reached from its root or share through real folders only; a folder on
// the way whose mode keeps its owner out (a guest's 500 or 000) is opened to them while it is held
// and given its mode back after. The guest's own folders opened on the way, and an entry of the
// folder opened for a moment, are noted where its disk keeps the modes opened, so that a crash
// meanwhile leaves them known.
class HeldFolder {
public:
    HeldFolder(const GuestFileSystem& files, const GuestFileSystem::Location& location)
        : m_location(location),
          m_anchor(files.anchor(location)),
          m_widening(files.widening(m_anchor)),
          m_entryNotes(m_widening.within(m_anchor.relative)),
          m_chain(m_anchor.folder, S_IRWXU, {}, m_widening) {}

    // How the entries of the folder, and all below them, are noted when opened for a moment: by
    // their paths from the folder.
    const platform::WideningNotes& entryNotes() const { return m_entryNotes; }

    const platform::OpenFolder& folder() {
        if (const platform::OpenFolder* found = m_chain.folder(m_anchor.relative))
            return *found;
        if (errno == ENOENT || errno == ENOTDIR)
            throw GuestError::notFound("No such folder: " + m_location.guest + ".");
        throw GuestError::internal("The folder " + m_location.guest +
                                   " cannot be opened: " + std::strerror(errno) + ".");
    }

private:
    const GuestFileSystem::Location& m_location;
    GuestFileSystem::Anchor m_anchor;
    platform::WideningNotes m_widening;
    platform::WideningNotes m_entryNotes;
    platform::OpenFolderChain m_chain;
};

std::string deletePath(Guest& guest, const HTTPRequest& request) {
    auto& files = guest.fileSystem();
    const auto place = placeOf(files, RequestBody(request.body).requiredGuestPath("path"));
    if (isKept(files, place))
        throw GuestError::forbidden("The folder " + place.guest + " cannot be deleted.");
    HeldFolder held(files, place.folder);
    const platform::OpenFolder& folder = held.folder();
    if (!folder.entryStatus(place.name))
        throw GuestError::notFound("No such file or folder: " + place.guest + ".");
    if (const auto failure =
            platform::FolderTreeWalk::removeEntry(folder.descriptor(), place.name, held.entryNotes()))
        throw GuestError::internal("The path " + place.guest +
                                   " could not be deleted: " + reasonOf(*failure) + ".");
    return okReply();
}

// Renames a folder to another folder, which takes writing to the folder itself (its ".." changes):
// one whose mode keeps its owner from that is opened to them for the rename and given its mode back.
// It is noted under both its names before its mode changes, so that a crash before or after the
// rename leaves the widened folder named where it stands.
int renameShutFolder(const HeldFolder& fromHeld, const platform::OpenFolder& fromFolder,
                     const EntryPlace& from, const HeldFolder& toHeld, const platform::OpenFolder& toFolder,
                     const EntryPlace& to) {
    const platform::WideningNotes& fromNotes = fromHeld.entryNotes();
    const platform::WideningNotes& toNotes = toHeld.entryNotes();
    const auto noting = [&](platform::WidenedMode& mode) {
        if (fromNotes.before && !fromNotes.before(from.name, mode))
            return false;
        if (!toNotes.before || toNotes.before(to.name, mode))
            return true;
        fromNotes.done(from.name);
        return false;
    };
    const auto status = fromFolder.entryStatus(from.name);
    const auto mode = status && S_ISDIR(status->st_mode)
                          ? platform::WidenedMode::widen(fromFolder.descriptor(), from.name, S_IRWXU, noting)
                          : std::nullopt;
    if (!mode)
        return EACCES;
    const int error = platform::renameWithoutReplacing(fromFolder.descriptor(), from.name.c_str(),
                                                       toFolder.descriptor(), to.name.c_str());
    if (error == 0)
        mode->putBackAt(toFolder.descriptor(), to.name);
    else
        mode->putBackAt(fromFolder.descriptor(), from.name);
    fromNotes.done(from.name);
    toNotes.done(to.name);
    return error;
}

// Across volumes (the guest's disk and a shared folder) the entry is copied as it stands, a link as
// a link and never what it names, under a hidden name beside its destination, and given its name
// only once whole: a copy cut short (a full volume, a guest stopped) never stands under the name,
// and what took the name meanwhile is never replaced. The original goes only after. The guest's
// own folders opened on either side, the original's and the copy's, are noted as the disk keeps them.
void moveAcrossVolumes(const HeldFolder& fromHeld, const platform::OpenFolder& fromFolder,
                       const EntryPlace& from, const HeldFolder& toHeld, const platform::OpenFolder& toFolder,
                       const EntryPlace& to) {
    const auto partial = PartialName::forMove();
    const auto removePartial = [&] {
        platform::FolderTreeWalk::removeEntry(toFolder.descriptor(), partial.name(), toHeld.entryNotes());
    };
    if (const auto failure = platform::FolderTreeCopy::copyEntry(fromFolder, from.name, toFolder,
                                                                 partial.name(), fromHeld.entryNotes())) {
        removePartial();
        throw GuestError("The path " + from.guest + " could not be moved: " + reasonOf(*failure) + ".");
    }
    if (const int error = platform::renameWithoutReplacing(toFolder.descriptor(), partial.c_str(),
                                                           toFolder.descriptor(), to.name.c_str())) {
        removePartial();
        if (error == EEXIST)
            throw GuestError("The destination " + to.guest + " already exists.");
        throw GuestError("The path " + from.guest + " could not be moved: " + std::strerror(error) + ".");
    }
    if (const auto failure =
            platform::FolderTreeWalk::removeEntry(fromFolder.descriptor(), from.name, fromHeld.entryNotes()))
        throw GuestError::internal("The path " + from.guest + " was copied to " + to.guest +
                                   " but could not be removed: " + reasonOf(*failure) + ".");
}

std::string movePath(Guest& guest, const HTTPRequest& request) {
    auto& files = guest.fileSystem();
    const RequestBody body(request.body);
    const auto from = placeOf(files, body.requiredGuestPath("from"));
    const auto to = placeOf(files, body.requiredGuestPath("to"));
    if (isKept(files, from) || to.name.empty() || to.folder.isShareList ||
        platform::isAtOrUnder(to.host().native(), from.host().native()))
        throw GuestError::forbidden("The path " + from.guest + " cannot be moved there.");
    HeldFolder fromHeld(files, from.folder);
    const platform::OpenFolder& fromFolder = fromHeld.folder();
    if (!fromFolder.entryStatus(from.name))
        throw GuestError::notFound("No such file or folder: " + from.guest + ".");
    HeldFolder toHeld(files, to.folder);
    const platform::OpenFolder& toFolder = toHeld.folder();
    // What a move cut short here left (a guest stopped midway) goes before anything arrives.
    PartialName::removeLeftovers(toFolder, toHeld.entryNotes());
    // A look first, so that nothing is copied across volumes for a name that is taken; the rename
    // still never replaces what takes the name after it.
    if (toFolder.entryStatus(to.name))
        throw GuestError("The destination " + to.guest + " already exists.");
    int error = platform::renameWithoutReplacing(fromFolder.descriptor(), from.name.c_str(),
                                                 toFolder.descriptor(), to.name.c_str());
    if (error == EACCES)
        error = renameShutFolder(fromHeld, fromFolder, from, toHeld, toFolder, to);
    if (error == EXDEV)
        moveAcrossVolumes(fromHeld, fromFolder, from, toHeld, toFolder, to);
    else if (error == EEXIST)
        throw GuestError("The destination " + to.guest + " already exists.");
    else if (error != 0)
        throw GuestError("The path " + from.guest + " could not be moved: " + std::strerror(error) + ".");
    return okReply();
}

std::string openPath(Guest& guest, const HTTPRequest& request) {
    const std::string target = RequestBody(request.body).requiredGuestPath("path");
    guest.withDesktop([&](GuestDesktop& desktop) { desktop.openPath(target); });
    return okReply();
}

}  // namespace

std::vector<AgentRoute> fileRoutes() {
    return {
        {"GET", "/api/v1/files", fileQueue},      {"DELETE", "/api/v1/files", clearFileQueue},
        {"GET", "/api/v1/files/*", fetchFile},    {"GET", "/api/v1/fs", listDirectory},
        {"POST", "/api/v1/fs/mkdir", makeFolder}, {"POST", "/api/v1/fs/delete", deletePath},
        {"POST", "/api/v1/fs/move", movePath},    {"POST", "/api/v1/open", openPath},
    };
}

}  // namespace pelko::guest
