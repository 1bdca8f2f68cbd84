// The agent's own services: health, the clipboard, opened addresses, logs, commands and batches.
#include "kit/protocol/BatchRequest.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/URLListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/AgentRoutes.h"
#include "peers/guest/BatchRunner.h"
#include "peers/guest/CommandRunner.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/RequestBody.h"
#include "platform/files/DescriptorIO.h"

#include <QByteArray>

namespace pelko::guest {

using kit::HTTPStatus;
using kit::HTTPUtilities;

namespace {

std::string health(Guest&, const HTTPRequest&) {
    return jsonReply({{"status", "ok"}, {"agent", "pelkovm-guest"}});
}

void writeClipboard(Guest& guest, const HTTPRequest&, int connection) {
    // The body goes from the clipboard as it is held, never copied into a reply: a clipboard may
    // be as large as the guest takes, and a copy would double what the guest holds. The handle
    // keeps the bytes, not the guest's lock, while a slow reader takes them; one held on the disk
    // goes a slice at a time.
    const auto content = guest.clipboard();
    if (!content) {
        platform::DescriptorIO::writeAll(
            connection, HTTPUtilities::buildResponse(HTTPStatus::noContent, "application/json", ""));
        return;
    }
    const std::string head =
        HTTPUtilities::buildResponseHead(HTTPStatus::ok, "application/octet-stream", content->size(),
                                         {{"X-Clipboard-Type", content->type}});
    if (platform::DescriptorIO::writeAll(connection, head) != 0)
        return;
    if (content->spool)
        content->spool->writeTo(connection);
    else
        platform::DescriptorIO::writeAll(connection, content->data, 1 << 20);
}

std::string urls(Guest& guest, const HTTPRequest&) {
    return jsonReply(kit::URLListResponse{guest.takeURLs()}.encode());
}

std::string forgetURL(Guest& guest, const HTTPRequest& request) {
    const std::string encoded = request.path().substr(std::string_view("/api/v1/urls/").size());
    guest.forgetURL(QByteArray::fromPercentEncoding(QByteArray::fromStdString(encoded)).toStdString());
    return okReply();
}

std::string logs(Guest& guest, const HTTPRequest&) {
    return jsonReply(kit::LogListResponse{guest.logs()}.encode());
}

std::string exec(Guest& guest, const HTTPRequest& request) {
    const RequestBody body(request.body);
    const auto command = body.requiredString("command");
    const auto arguments = body.strings("args").value_or(std::vector<std::string>{});
    const auto timeout = body.integer("timeout");
    guest.log("Running " + command);
    return jsonReply(CommandRunner::run(command, arguments, timeout, guest.fileSystem().hostHome()).encode());
}

std::string permissions(Guest&, const HTTPRequest&) {
    return jsonReply({{"accessibility", true}, {"screenRecording", true}, {"automation", true}});
}

std::string batch(Guest& guest, const HTTPRequest& request) {
    kit::BatchRequest batchRequest;
    try {
        batchRequest = kit::WireCoding::decodeBody<kit::BatchRequest>(request.body);
    } catch (const kit::PelkoClientError&) {
        throw GuestError("The batch is not a valid batch request.");
    }
    return jsonReply(BatchRunner(guest).run(batchRequest).encode());
}

}  // namespace

std::vector<AgentRoute> serviceRoutes() {
    return {
        {"GET", "/health", health},
        {"GET", "/api/v1/clipboard", nullptr, writeClipboard},
        {"GET", "/api/v1/urls", urls},
        {"DELETE", "/api/v1/urls/*", forgetURL},
        {"GET", "/api/v1/logs", logs},
        {"POST", "/api/v1/exec", exec},
        {"GET", "/api/v1/permissions", permissions},
        {"POST", "/api/v1/permissions", permissions},
        {"POST", "/api/v1/batch", batch},
    };
}

}  // namespace pelko::guest
