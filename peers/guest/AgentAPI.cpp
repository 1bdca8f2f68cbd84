// Routing and answering of the agent's API requests.
#include "peers/guest/AgentAPI.h"

#include "kit/protocol/AXTarget.h"
#include "kit/protocol/BatchRequest.h"
#include "kit/protocol/FSListResponse.h"
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/FileReceiveResponse.h"
#include "kit/protocol/HTTPUtilities.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/URLListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/BatchRunner.h"
#include "peers/guest/CommandRunner.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/HTTPRequestReader.h"
#include "peers/guest/RequestBody.h"
#include "peers/guest/ScreenCapture.h"
#include "platform/files/DescriptorIO.h"

#include <QByteArray>

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::guest {

using platform::DescriptorIO;

using kit::HTTPStatus;
using kit::HTTPUtilities;

namespace {

constexpr std::uintmax_t maxFetchBytes = 1024ull * 1024 * 1024;

std::string json(const nlohmann::json& value, HTTPStatus status = HTTPStatus::ok) {
    return HTTPUtilities::buildJSONResponse(kit::WireCoding::dump(value), status);
}

std::string ok() {
    return json({{"ok", true}});
}

// buildResponse writes the four fixed header lines; further headers go right before the blank line.
std::string withHeaders(std::string response,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string lines;
    for (const auto& [name, value] : headers)
        lines += name + ": " + value + "\r\n";
    response.insert(response.find("\r\n\r\n") + 2, lines);
    return response;
}

kit::AXTarget targetOf(const HTTPRequest& request) {
    const auto text = HTTPUtilities::parseQuery(request.target, "target");
    if (!text)
        return kit::AXTarget::front();
    const auto target = kit::AXTarget::fromQueryValue(*text);
    if (!target)
        throw GuestError("The target " + *text + " is not understood.");
    return *target;
}

std::string percentDecoded(const std::string& text) {
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

std::string octal(unsigned mode) {
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), mode & 07777u, 8);
    return std::string(buffer, result.ptr);
}

// The relative path of an upload as components; anything that would climb out is refused.
std::vector<std::string> uploadComponents(const std::string& name) {
    std::vector<std::string> components;
    std::stringstream stream(name);
    std::string component;
    while (std::getline(stream, component, '/')) {
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            throw GuestError("The file name " + name + " climbs out of the download folder.");
        components.push_back(component);
    }
    if (components.empty())
        throw GuestError("The file name " + name + " is empty.");
    return components;
}

std::string uniqueName(const fs::path& folder, const std::string& name) {
    if (!fs::exists(folder / name))
        return name;
    const fs::path path(name);
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (int n = 2;; ++n) {
        const std::string candidate = stem + " " + std::to_string(n) + extension;
        if (!fs::exists(folder / candidate))
            return candidate;
    }
}

GuestFileSystem::Location writable(GuestFileSystem& files, const std::string& guestPath) {
    auto location = files.resolve(guestPath);
    if (location.readOnly)
        throw GuestError::forbidden("The path " + location.guest + " is on a read-only share.");
    return location;
}

}  // namespace

void AgentAPI::serve(int fd) {
    std::string reply;
    try {
        HTTPRequestReader reader(fd);
        HTTPRequest request = reader.readHead();
        if (request.method == "POST" && request.path() == "/api/v1/files/receive") {
            reply = receiveFile(request, reader);
        } else {
            reader.readBody(request, maxBodyBytes);
            reply = respond(request);
        }
    } catch (const GuestError& error) {
        reply = HTTPUtilities::buildErrorResponse(error.status(), error.what());
    } catch (const std::exception& error) {
        reply = HTTPUtilities::buildErrorResponse(HTTPStatus::internalServerError, error.what());
    }
    DescriptorIO::writeAll(fd, reply);
}

std::string AgentAPI::respond(const HTTPRequest& request) {
    try {
        const std::string path = request.path();
        const std::string& method = request.method;
        auto& files = m_guest.fileSystem();
        const auto known = [&](std::initializer_list<const char*> methods) {
            for (const char* allowed : methods)
                if (method == allowed)
                    return true;
            throw GuestError("The method " + method + " is not allowed on " + path + ".",
                             HTTPStatus::methodNotAllowed);
        };

        if (path == "/health" && known({"GET"}))
            return json({{"status", "ok"}, {"agent", "pelkovm-guest"}});

        if (path == "/api/v1/clipboard" && known({"GET", "POST"})) {
            if (method == "GET") {
                const auto content = m_guest.clipboard();
                if (!content)
                    return HTTPUtilities::buildResponse(HTTPStatus::noContent, "application/json", "");
                return withHeaders(
                    HTTPUtilities::buildResponse(HTTPStatus::ok, "application/octet-stream", content->data),
                    {{"X-Clipboard-Type", content->type}});
            }
            const auto type = request.header("X-Clipboard-Type");
            m_guest.setClipboard(
                {type && !type->empty() ? *type : ClipboardContent::plainTextType, request.body});
            return ok();
        }

        if (path == "/api/v1/files" && known({"GET", "DELETE"})) {
            if (method == "GET")
                return json(kit::FileListResponse{m_guest.fileQueue()}.encode());
            m_guest.clearFileQueue();
            return ok();
        }
        if (path.starts_with("/api/v1/files/") && known({"GET"}))
            return fetchFile(path.substr(std::string("/api/v1/files/").size()));

        if (path == "/api/v1/urls" && known({"GET"}))
            return json(kit::URLListResponse{m_guest.takeURLs()}.encode());
        if (path.starts_with("/api/v1/urls/") && known({"DELETE"})) {
            m_guest.forgetURL(percentDecoded(path.substr(std::string("/api/v1/urls/").size())));
            return ok();
        }
        if (path == "/api/v1/logs" && known({"GET"}))
            return json(kit::LogListResponse{m_guest.logs()}.encode());

        if (path == "/api/v1/open" && known({"POST"})) {
            const std::string target = RequestBody(request.body).requiredString("path");
            m_guest.withDesktop([&](GuestDesktop& desktop) { desktop.openPath(target); });
            return ok();
        }

        if (path == "/api/v1/apps" && known({"GET"}))
            return json(
                kit::AppListResponse{m_guest.withDesktop([](GuestDesktop& d) { return d.apps(); })}.encode());
        if (path == "/api/v1/apps/frontmost" && known({"GET"}))
            return json(m_guest.withDesktop([](GuestDesktop& d) {
                const auto& app = d.frontApp();
                return nlohmann::json{{"bundleId", app.bundleId}, {"name", app.name}, {"pid", app.pid}};
            }));
        if ((path == "/api/v1/apps/launch" || path == "/api/v1/apps/activate" ||
             path == "/api/v1/apps/quit") &&
            known({"POST"})) {
            const std::string bundleId = RequestBody(request.body).requiredString("bundleId");
            m_guest.withDesktop([&](GuestDesktop& desktop) {
                if (path.ends_with("launch"))
                    desktop.launch(bundleId);
                else if (path.ends_with("activate"))
                    desktop.activate(bundleId);
                else
                    desktop.quit(bundleId);
            });
            return ok();
        }

        if (path == "/api/v1/fs" && known({"GET"}))
            return listDirectory(request);
        if ((path == "/api/v1/fs/mkdir" || path == "/api/v1/fs/delete" || path == "/api/v1/fs/move") &&
            known({"POST"}))
            return fileOperation(path, request);

        if (path == "/api/v1/accessibility" && known({"GET"})) {
            const auto target = targetOf(request);
            int depth = 10;
            if (const auto text = HTTPUtilities::parseQuery(request.target, "depth")) {
                const auto result = std::from_chars(text->data(), text->data() + text->size(), depth);
                if (text->empty() || result.ec != std::errc() || result.ptr != text->data() + text->size())
                    throw GuestError("The depth " + *text + " is not a whole number.");
            }
            const auto trees = m_guest.withDesktop([&](GuestDesktop& d) { return d.trees(target, depth); });
            if (target.isMulti())
                return json(kit::WireCoding::encode(trees));
            return json(trees.front().encode());
        }
        if (path == "/api/v1/accessibility/focused" && known({"GET"})) {
            const auto target = targetOf(request);
            return json(m_guest.withDesktop([&](GuestDesktop& d) { return d.focusedElement(target); }));
        }
        if (path == "/api/v1/accessibility/action" && known({"POST"})) {
            const auto target = targetOf(request);
            const RequestBody body(request.body);
            const auto action = body.string("action").value_or("AXPress");
            m_guest.withDesktop([&](GuestDesktop& d) {
                d.performAction(target, body.string("label"), body.string("role"), action);
            });
            return ok();
        }
        if (path == "/api/v1/accessibility/menu" && known({"POST"})) {
            const auto target = targetOf(request);
            const auto menuPath = RequestBody(request.body).strings("path");
            if (!menuPath)
                throw GuestError("The member \"path\" is required.");
            m_guest.withDesktop([&](GuestDesktop& d) { d.triggerMenuItem(target, *menuPath); });
            return ok();
        }
        if (path == "/api/v1/accessibility/type" && known({"POST"})) {
            const auto target = targetOf(request);
            const RequestBody body(request.body);
            const auto value = body.requiredString("value");
            m_guest.withDesktop([&](GuestDesktop& d) {
                d.setValue(target, body.string("label"), body.string("role"), value);
            });
            return ok();
        }

        if (path == "/api/v1/pointer" && known({"POST"})) {
            const RequestBody body(request.body);
            GuestDesktop::PointerEvent event;
            event.action = body.requiredString("action");
            event.x = body.number("x");
            event.y = body.number("y");
            event.button = body.string("button").value_or("left");
            event.label = body.string("label");
            event.endX = body.number("endX");
            event.endY = body.number("endY");
            event.deltaX = body.number("deltaX");
            event.deltaY = body.number("deltaY");
            return json(m_guest.withDesktop([&](GuestDesktop& d) { return d.pointerEvent(event); }));
        }
        if (path == "/api/v1/input" && known({"POST"})) {
            const RequestBody body(request.body);
            const auto text = body.string("text");
            const auto keys = body.strings("keys").value_or(std::vector<std::string>{});
            const auto modifiers = body.strings("modifiers").value_or(std::vector<std::string>{});
            body.integer("rate");
            m_guest.withDesktop([&](GuestDesktop& d) { d.keyboardInput(text, keys, modifiers); });
            return ok();
        }
        if (path == "/api/v1/exec" && known({"POST"})) {
            const RequestBody body(request.body);
            const auto command = body.requiredString("command");
            const auto arguments = body.strings("args").value_or(std::vector<std::string>{});
            const auto timeout = body.integer("timeout");
            m_guest.log("Running " + command);
            return json(CommandRunner::run(command, arguments, timeout, files.hostHome()).encode());
        }

        if (path == "/api/v1/elements" && known({"GET"})) {
            const auto [elements, display] = m_guest.withDesktop(
                [](GuestDesktop& d) { return std::pair(d.elements(), ScreenCapture::display(d, 1.0)); });
            return json({{"elements", kit::WireCoding::encode(elements)}, {"display", display.encode()}});
        }
        if (path == "/api/v1/permissions" && known({"GET", "POST"}))
            return json({{"accessibility", true}, {"screenRecording", true}, {"automation", true}});
        if ((path == "/api/v1/overlay/wait-show" || path == "/api/v1/overlay/wait-hide") && known({"POST"})) {
            const bool shown = path.ends_with("show");
            m_guest.withDesktop([&](GuestDesktop& d) { d.setWaitIndicator(shown); });
            return ok();
        }
        if (path == "/vm/screenshot" && known({"GET"}))
            return screenshot(request);
        if (path == "/vm/screenshot/annotated" && known({"GET"}))
            return annotatedScreenshot(request);
        if (path == "/api/v1/batch" && known({"POST"}))
            return batch(request);

        throw GuestError::notFound("Nothing is served at " + path + ".");
    } catch (const GuestError& error) {
        return HTTPUtilities::buildErrorResponse(error.status(), error.what());
    } catch (const kit::PelkoClientError&) {
        return HTTPUtilities::buildErrorResponse(HTTPStatus::badRequest,
                                                 "The request body does not have the expected form.");
    } catch (const std::filesystem::filesystem_error& error) {
        return HTTPUtilities::buildErrorResponse(
            HTTPStatus::internalServerError, "The file operation failed: " + error.code().message() + ".");
    }
}

std::string AgentAPI::fetchFile(const std::string& encodedPath) {
    const auto location = m_guest.fileSystem().resolve(percentDecoded(encodedPath));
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
    return withHeaders(HTTPUtilities::buildResponse(HTTPStatus::ok, "application/octet-stream", data),
                       {{"X-Permissions", octal(info.st_mode)}});
}

std::string AgentAPI::receiveFile(const HTTPRequest& request, HTTPRequestReader& reader) {
    const auto name = request.header("X-Filename");
    if (!name || name->empty())
        throw GuestError("The upload has no X-Filename header.");
    if (!request.contentLength)
        throw GuestError("The upload has no Content-Length.");
    auto components = uploadComponents(*name);
    auto& files = m_guest.fileSystem();
    const std::string downloads = files.home() + "/Downloads";
    const auto folder = writable(files, downloads);
    std::error_code error;
    fs::create_directories(folder.host, error);

    // Files of one batch keep their folder together; anything else never replaces what is there.
    const auto batchID = request.header("X-Batch-ID");
    {
        std::lock_guard lock(m_batchMutex);
        auto& renames = m_batches[batchID.value_or("")];
        auto chosen = renames.find(components.front());
        if (!batchID || chosen == renames.end()) {
            const std::string unique = uniqueName(folder.host, components.front());
            if (batchID)
                renames[components.front()] = unique;
            components.front() = unique;
        } else {
            components.front() = chosen->second;
        }
        if (!batchID || request.header("X-Batch-Last") == "true")
            m_batches.erase(batchID.value_or(""));
        // Batches whose last file never came (the host went away) are not kept for ever.
        while (m_batches.size() > maxOpenBatches)
            m_batches.erase(m_batches.begin());
    }
    std::string guestPath = downloads;
    for (const auto& component : components)
        guestPath += "/" + component;
    const auto target = writable(files, guestPath);
    fs::create_directories(target.host.parent_path(), error);
    if (error)
        throw GuestError::internal("The folder for " + guestPath + " cannot be made: " + error.message() +
                                   ".");

    std::mt19937_64 random(std::random_device{}());
    const fs::path partial = target.host.parent_path() /
                             ("." + target.host.filename().string() + ".partial-" + std::to_string(random()));
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
        throw GuestError::internal("The file " + guestPath + " cannot be written.");
    try {
        reader.streamBody(request, [&](std::string_view piece) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return static_cast<bool>(out);
        });
        out.close();
        if (!out)
            throw GuestError::internal("The file " + guestPath + " could not be written completely.");
    } catch (...) {
        out.close();
        fs::remove(partial, error);
        throw;
    }
    if (const auto permissions = request.header("X-Permissions")) {
        unsigned mode = 0;
        const auto result =
            std::from_chars(permissions->data(), permissions->data() + permissions->size(), mode, 8);
        if (!permissions->empty() && result.ec == std::errc() &&
            result.ptr == permissions->data() + permissions->size())
            fs::permissions(partial, static_cast<fs::perms>(mode & 0777), error);
    }
    fs::rename(partial, target.host, error);
    if (error) {
        fs::remove(partial, error);
        throw GuestError::internal("The file " + guestPath + " could not be put in place.");
    }
    m_guest.noteReceivedFile(guestPath);
    return json(kit::FileReceiveResponse{guestPath}.encode());
}

std::string AgentAPI::listDirectory(const HTTPRequest& request) {
    auto& files = m_guest.fileSystem();
    const auto location = files.resolve(HTTPUtilities::parseQuery(request.target, "path").value_or("~"));
    kit::FSListResponse listing{location.guest, {}};
    if (location.isShareList) {
        for (const auto& mount : files.mounts())
            listing.entries.push_back({mount.name, true, 0, 0});
        return json(listing.encode());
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
    return json(listing.encode());
}

std::string AgentAPI::fileOperation(const std::string& path, const HTTPRequest& request) {
    auto& files = m_guest.fileSystem();
    const RequestBody body(request.body);
    std::error_code error;
    if (path.ends_with("mkdir")) {
        const auto location = writable(files, body.requiredString("path"));
        fs::create_directories(location.host, error);
        if (error || !fs::is_directory(location.host))
            throw GuestError("The folder " + location.guest + " cannot be made.");
        return ok();
    }
    if (path.ends_with("delete")) {
        const auto location = writable(files, body.requiredString("path"));
        if (location.guest == "/" || location.guest == files.home() || location.guest == "/Users" ||
            location.isShareList)
            throw GuestError::forbidden("The folder " + location.guest + " cannot be deleted.");
        if (!fs::exists(fs::symlink_status(location.host, error)))
            throw GuestError::notFound("No such file or folder: " + location.guest + ".");
        fs::remove_all(location.host, error);
        if (error)
            throw GuestError::internal("The path " + location.guest +
                                       " could not be deleted: " + error.message() + ".");
        return ok();
    }
    const auto from = writable(files, body.requiredString("from"));
    const auto to = writable(files, body.requiredString("to"));
    if (!fs::exists(fs::symlink_status(from.host, error)))
        throw GuestError::notFound("No such file or folder: " + from.guest + ".");
    if (fs::exists(fs::symlink_status(to.host, error)))
        throw GuestError("The destination " + to.guest + " already exists.");
    if (from.guest == "/" || from.guest == files.home() || (to.guest + "/").starts_with(from.guest + "/"))
        throw GuestError::forbidden("The path " + from.guest + " cannot be moved there.");
    fs::rename(from.host, to.host, error);
    if (error == std::errc::cross_device_link) {
        error.clear();
        fs::copy(from.host, to.host, fs::copy_options::recursive, error);
        if (!error)
            fs::remove_all(from.host, error);
    }
    if (error)
        throw GuestError("The path " + from.guest + " could not be moved: " + error.message() + ".");
    return ok();
}

std::string AgentAPI::screenshot(const HTTPRequest& request) {
    const std::string format = HTTPUtilities::parseQuery(request.target, "format").value_or("png");
    const double scale = ScreenCapture::parseScale(HTTPUtilities::parseQuery(request.target, "scale"), 1.0);
    const QImage image = m_guest.withDesktop([](GuestDesktop& d) { return d.render(); });
    const auto [bytes, contentType] = ScreenCapture::encode(image, scale, format);
    return HTTPUtilities::buildResponse(HTTPStatus::ok, contentType, bytes);
}

std::string AgentAPI::annotatedScreenshot(const HTTPRequest& request) {
    const double scale = ScreenCapture::parseScale(HTTPUtilities::parseQuery(request.target, "scale"), 0.5);
    return json(m_guest.withDesktop([&](GuestDesktop& d) { return ScreenCapture::annotated(d, scale); }));
}

std::string AgentAPI::batch(const HTTPRequest& request) {
    kit::BatchRequest batchRequest;
    try {
        batchRequest = kit::WireCoding::decodeBody<kit::BatchRequest>(request.body);
    } catch (const kit::PelkoClientError&) {
        throw GuestError("The batch is not a valid batch request.");
    }
    return json(BatchRunner(m_guest).run(batchRequest).encode());
}

}  // namespace pelko::guest
