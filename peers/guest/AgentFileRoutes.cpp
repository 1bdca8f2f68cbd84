// The guest's files over the agent: the queue of files for the host, fetching one, listing a
// folder, making, deleting and moving, and opening a path on the desktop.
#include "kit/protocol/FSListResponse.h"
#include "kit/protocol/FileListResponse.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/AgentRoutes.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/RequestBody.h"

#include <QByteArray>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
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
    const auto location = files.resolve(HTTPUtilities::parseQuery(request.target, "path").value_or("~"));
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
        guest.fileSystem().resolveWritable(RequestBody(request.body).requiredString("path"));
    std::error_code error;
    fs::create_directories(location.host, error);
    if (error || !fs::is_directory(location.host))
        throw GuestError("The folder " + location.guest + " cannot be made.");
    return okReply();
}

std::string deletePath(Guest& guest, const HTTPRequest& request) {
    auto& files = guest.fileSystem();
    const auto location = files.resolveWritable(RequestBody(request.body).requiredString("path"));
    if (location.guest == "/" || location.guest == files.home() || location.guest == "/Users" ||
        location.isShareList)
        throw GuestError::forbidden("The folder " + location.guest + " cannot be deleted.");
    std::error_code error;
    if (!fs::exists(fs::symlink_status(location.host, error)))
        throw GuestError::notFound("No such file or folder: " + location.guest + ".");
    fs::remove_all(location.host, error);
    if (error)
        throw GuestError::internal("The path " + location.guest +
                                   " could not be deleted: " + error.message() + ".");
    return okReply();
}

std::string movePath(Guest& guest, const HTTPRequest& request) {
    auto& files = guest.fileSystem();
    const RequestBody body(request.body);
    const auto from = files.resolveWritable(body.requiredString("from"));
    const auto to = files.resolveWritable(body.requiredString("to"));
    std::error_code error;
    if (!fs::exists(fs::symlink_status(from.host, error)))
        throw GuestError::notFound("No such file or folder: " + from.guest + ".");
    if (fs::exists(fs::symlink_status(to.host, error)))
        throw GuestError("The destination " + to.guest + " already exists.");
    if (from.guest == "/" || from.guest == files.home() || (to.guest + "/").starts_with(from.guest + "/"))
        throw GuestError::forbidden("The path " + from.guest + " cannot be moved there.");
    fs::rename(from.host, to.host, error);
    if (error == std::errc::cross_device_link) {
        error.clear();
        // Across volumes (the guest's disk and a shared folder) the tree is copied as it stands: a
        // link goes as a link, never as what it names, which may lie outside the guest. A copy cut
        // short goes again and the original stays.
        fs::copy(from.host, to.host, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error) {
            std::error_code ignored;
            fs::remove_all(to.host, ignored);
        } else {
            fs::remove_all(from.host, error);
        }
    }
    if (error)
        throw GuestError("The path " + from.guest + " could not be moved: " + error.message() + ".");
    return okReply();
}

std::string openPath(Guest& guest, const HTTPRequest& request) {
    const std::string target = RequestBody(request.body).requiredString("path");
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
