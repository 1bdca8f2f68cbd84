// Reading requests, routing them through the table and turning every failure into a reply.
#include "peers/guest/AgentAPI.h"

#include "kit/protocol/HTTPUtilities.h"
#include "kit/protocol/PelkoClientError.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/HTTPRequestReader.h"
#include "peers/guest/PartialName.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/OpenFolderChain.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace pelko::guest {

using kit::HTTPStatus;
using kit::HTTPUtilities;

namespace {

std::vector<AgentRoute> allRoutes() {
    std::vector<AgentRoute> routes;
    for (auto part : {serviceRoutes(), fileRoutes(), desktopRoutes(), screenRoutes()})
        routes.insert(routes.end(), part.begin(), part.end());
    return routes;
}

// The reply to a request that changes the guest, as the guest's stop left it: one the stop cut
// short or came too late for says so rather than what it would have said.
std::string replyAsTheStopLeftIt(AgentWriteGate::Ending ending, std::string reply) {
    if (const auto sentence = AgentWriteGate::replacedReply(ending, reply.starts_with("HTTP/1.1 2")))
        return HTTPUtilities::buildErrorResponse(HTTPStatus::internalServerError, *sentence);
    return reply;
}

}  // namespace

bool AgentRoute::matchesPath(std::string_view path) const {
    if (pattern.ends_with('*'))
        return path.starts_with(pattern.substr(0, pattern.size() - 1));
    return path == pattern;
}

AgentAPI::AgentAPI(Guest& guest)
    : m_guest(guest), m_routes(allRoutes()), m_uploads(guest), m_clipboards(guest) {}

void AgentAPI::removeLeftovers() {
    auto& files = m_guest.fileSystem();
    std::vector<std::string> folders = {files.home() + "/Downloads", files.home() + "/Desktop"};
    for (const auto& mount : files.mounts())
        if (!mount.readOnly)
            folders.push_back("/Volumes/My Shared Files/" + mount.name);
    for (const auto& path : folders) {
        try {
            const auto anchor = files.anchor(files.resolveWritable(path));
            const platform::WideningNotes widening = files.widening(anchor);
            platform::OpenFolderChain chain(anchor.folder, S_IRWXU, {}, widening);
            const platform::OpenFolder* folder = chain.folder(anchor.relative);
            if (!folder)
                continue;
            for (const auto& name : PartialName::removeLeftovers(*folder, widening.within(anchor.relative)))
                m_guest.log("Removed " + path + "/" + name + ", left by a write that was cut short.");
        } catch (const GuestError&) {
            // A folder the guest cannot reach (a share gone) holds nothing of it to remove.
        }
    }
}

void AgentAPI::serve(int fd) {
    std::string reply;
    std::optional<AgentWriteGate::Hold> hold;
    try {
        HTTPRequestReader reader(fd);
        HTTPRequest request = reader.readHead();
        // Whatever is not a read may change the guest's disk: once the stop has begun it is
        // refused, and the stop's last look at the disk waits for those under way.
        if (request.method != "GET" && !(hold = m_writes.enter(fd)))
            throw GuestError::internal(AgentWriteGate::refusal);
        if (request.method == "POST" && request.path() == "/api/v1/files/receive") {
            reply = m_uploads.receive(request, reader);
        } else if (request.method == "POST" && request.path() == "/api/v1/clipboard") {
            reply = m_clipboards.receive(request, reader);
        } else {
            reader.readBody(request, maxBodyBytes);
            reply = respond(request, fd);
        }
    } catch (const GuestError& error) {
        reply = HTTPUtilities::buildErrorResponse(error.status(), error.what());
    } catch (const std::exception& error) {
        reply = HTTPUtilities::buildErrorResponse(HTTPStatus::internalServerError, error.what());
    }
    if (hold)
        reply = replyAsTheStopLeftIt(hold->end(), std::move(reply));
    if (!reply.empty())
        platform::DescriptorIO::writeAll(fd, reply);
}

const AgentRoute& AgentAPI::routeFor(const HTTPRequest& request) const {
    const std::string path = request.path();
    bool served = false;
    for (const auto& route : m_routes) {
        if (!route.matchesPath(path))
            continue;
        if (route.method == request.method)
            return route;
        served = true;
    }
    if (served)
        throw GuestError("The method " + request.method + " is not allowed on " + path + ".",
                         HTTPStatus::methodNotAllowed);
    throw GuestError::notFound("Nothing is served at " + path + ".");
}

std::string AgentAPI::respond(const HTTPRequest& request, int connection) {
    try {
        const AgentRoute& route = routeFor(request);
        if (!route.writer)
            return route.handler(m_guest, request);
        route.writer(m_guest, request, connection);
        return {};
    } catch (const GuestError& error) {
        return HTTPUtilities::buildErrorResponse(error.status(), error.what());
    } catch (const kit::PelkoClientError& error) {
        // Only a body that was sent can be at fault; anything else is the agent failing its reply.
        if (error.kind() == kit::PelkoClientError::Kind::decodingError && !request.body.empty())
            return HTTPUtilities::buildErrorResponse(HTTPStatus::badRequest,
                                                     "The request body does not have the expected form.");
        return HTTPUtilities::buildErrorResponse(HTTPStatus::internalServerError,
                                                 "The agent could not put its reply into words.");
    } catch (const std::filesystem::filesystem_error& error) {
        return HTTPUtilities::buildErrorResponse(
            HTTPStatus::internalServerError, "The file operation failed: " + error.code().message() + ".");
    }
}

}  // namespace pelko::guest
