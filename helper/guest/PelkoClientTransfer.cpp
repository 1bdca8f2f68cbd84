// The clipboard, file, URL and open operations: the ones that also have a TCP road. The upload
// streams the file on the vsock road and sends exactly the size it announced.
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PercentEncoding.h"
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/FileReceiveResponse.h"
#include "kit/protocol/HTTPResponseParser.h"
#include "kit/protocol/URLListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/text/WellFormedUTF8.h"

#include <QByteArray>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <future>

namespace pelko::helper {

using kit::HTTPResponseParser;
using kit::PelkoClientError;
using kit::WireCoding;
using platform::DispatchQueue;
using platform::QualityOfService;
using platform::Result;
using platform::UniqueFd;
using platform::VirtioSocketConnection;

namespace {

// Stands in on both roads when a clipboard reply carries no X-Clipboard-Type header.
constexpr const char* plainTextType = "public.utf8-plain-text";
// Upper bound of one file read on the vsock road, and so also the step in which upload progress is
// reported.
constexpr std::size_t uploadChunk = 65536;
constexpr std::size_t uploadReplyChunk = 4096;

// The last component of a path, as the file system names it ("/a/b/" gives "b", "/" gives "/").
std::string lastPathComponent(std::string_view path) {
    // Stopping at one character keeps the root: "///" shrinks to "/" and not to an empty string.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    // The root needs its own case, since cutting after its only slash would leave an empty name.
    if (slash == std::string_view::npos || path == "/")
        return std::string(path);
    return std::string(path.substr(slash + 1));
}

// "644" is 420; an optional sign is taken; anything else is no permissions.
std::optional<std::int64_t> octalPermissions(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts a minus but no plus.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // With the sign gone, the next character must be an octal digit. Without this test from_chars
    // would take a second minus, and "--7" would pass as a number.
    if (digits.empty() || digits.front() < '0' || digits.front() > '7')
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
    // The whole text has to be used up: "648" stops at the 8 and gives nothing, as does a value
    // too large for 64 bits. "644" is read to its end as 6*64 + 4*8 + 4 = 420.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return negative ? -value : value;
}

// The inverse of octalPermissions, with no prefix or leading zero: 420 gives "644". A 64-bit value
// needs at most 22 octal digits and a sign, so the buffer suffices and the conversion's error code
// is not looked at.
std::string octalText(std::int64_t value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 8);
    return std::string(buffer, result.ptr);
}

// The first name given as filename="…" with at least one character.
std::optional<std::string> dispositionFilename(const std::optional<std::string>& header) {
    if (!header)
        return std::nullopt;
    constexpr std::string_view marker = "filename=\"";
    // An empty name does not end the search: filename=""; filename="a.txt" gives a.txt. A marker
    // whose closing quote is missing does end it, as no later quote can exist either.
    for (std::size_t at = header->find(marker); at != std::string::npos; at = header->find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        const std::size_t end = header->find('"', start);
        if (end == std::string::npos)
            return std::nullopt;
        if (end > start)
            return header->substr(start, end - start);
    }
    return std::nullopt;
}

// A missing header gives nothing, while a header that is present but empty gives an empty string,
// so value_or in the callers replaces only the missing one.
std::optional<std::string> headerNamed(const std::map<std::string, std::string>& headers, const char* name) {
    const auto found = headers.find(name);
    return found == headers.end() ? std::nullopt : std::optional(found->second);
}

// The error is an errno value, which the generic category turns into the system's text. Callers
// pass it in, because some read errno and others hold the code a read returned.
[[noreturn]] void throwFileError(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opened without waiting (a FIFO with no writer would block the open for ever); anything but a
// regular file is refused with "Cannot open file". Nothing (errno set) when the open fails.
UniqueFd openRegularFile(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Handed back empty instead of thrown, because the callers report it differently: the TCP
    // upload throws a file error built from errno, the vsock upload a connection error with a
    // fixed text.
    if (!file)
        return file;
    struct stat opened {};
    // The check is made on the open descriptor and not on the path, so it holds for the very file
    // that will be read, even if the path is given to another file meanwhile.
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        throw PelkoClientError::connectionFailed("Cannot open file");
    return file;
}

}  // namespace

// Three outcomes: a 200 with a body is the clipboard, a 204 or a 200 without a body means there is
// no content, and other statuses are reported as an invalid response with their number.
kit::ClipboardGetResponse PelkoClient::clipboardFromReply(std::string_view bytes) {
    auto reply = HTTPResponseParser::parseBinaryWithHeaders(bytes);
    if (reply.statusCode == 200 && reply.body)
        return {std::move(reply.body), clipboardType(reply.headers)};
    if (reply.statusCode == 200 || reply.statusCode == 204)
        throw PelkoClientError::noContent();
    throw PelkoClientError::invalidResponse(reply.statusCode);
}

// A clipboard the guest refuses says why in its own words (a full disk, a body too large): the
// sentence reaches whoever set the clipboard, rather than only the status.
void PelkoClient::clipboardSetFromReply(std::string_view bytes) {
    const auto reply = HTTPResponseParser::parse(bytes);
    if (reply.statusCode != 200)
        throw guestError(reply.body, reply.statusCode);
}

std::string PelkoClient::clipboardType(const std::map<std::string, std::string>& replyHeaders) {
    return headerNamed(replyHeaders, "X-Clipboard-Type").value_or(plainTextType);
}

void PelkoClient::getClipboard(Completion<kit::ClipboardGetResponse> completion) {
    if (usesTCP()) {
        // The completion is moved into the road that is taken, so the return after this call is
        // needed: the vsock request below would otherwise be given a moved-from completion. The
        // other operations with two roads follow the same pattern.
        m_tcp->request(
            "GET", "/api/v1/clipboard", std::nullopt, {},
            mappedTCP(std::move(completion), [](const TCPReply& reply) -> kit::ClipboardGetResponse {
                // Tested before the general status check, which would otherwise report an empty
                // clipboard as an invalid response.
                if (reply.statusCode == 204)
                    throw PelkoClientError::noContent();
                if (reply.statusCode != 200)
                    throw PelkoClientError::invalidResponse(reply.statusCode);
                return {reply.body, reply.header("X-Clipboard-Type").value_or(plainTextType)};
            }));
        return;
    }
    vsockRequest("GET", "/api/v1/clipboard", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), clipboardFromReply));
}

// The data goes out as plain bytes whatever it holds. Its clipboard type travels separately in
// X-Clipboard-Type, the same header getClipboard reads back, so the two must keep the same name.
void PelkoClient::setClipboard(std::string data, std::string type, Completion<void> completion) {
    if (usesTCP()) {
        m_tcp->request("POST", "/api/v1/clipboard", std::move(data),
                       {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", std::move(type)}},
                       mappedTCP(std::move(completion), [](const TCPReply& reply) {
                           if (reply.statusCode != 200)
                               throw guestError(reply.body, reply.statusCode);
                       }));
        return;
    }
    vsockRequest("POST", "/api/v1/clipboard", std::move(data), "application/octet-stream",
                 {{"X-Clipboard-Type", std::move(type)}},
                 mapped(std::move(completion), clipboardSetFromReply));
}

void PelkoClient::sendFile(std::filesystem::path fileURL, std::optional<std::string> relativePath,
                           std::optional<std::string> batchID, bool isLastInBatch,
                           std::optional<std::int64_t> permissions, ProgressHandler progressHandler,
                           Completion<std::string> completion) {
    // A relative path is sent whole, directories included, so "docs/a.txt" stays as it is. Without
    // one, only the last component of the local path is sent.
    const std::string name = relativePath ? *relativePath : lastPathComponent(fileURL.string());
    // A request head holds text only: a name that is not UTF-8 goes as the base64 of its bytes.
    Headers headers{{"Content-Type", "application/octet-stream"}};
    // Exactly one of the two name headers is set, so the receiver can tell from the header's name
    // whether the value is the text itself or base64.
    if (platform::isWellFormedUTF8(name))
        headers["X-Filename"] = name;
    else
        headers["X-Filename-Bytes"] =
            QByteArray::fromRawData(name.data(), qsizetype(name.size())).toBase64().toStdString();
    // The optional facts are sent by presence alone: without a batch, a last-in-batch mark or
    // permissions, the header is left out and no empty or false value is written.
    if (batchID)
        headers["X-Batch-ID"] = *batchID;
    if (isLastInBatch)
        headers["X-Batch-Last"] = "true";
    if (permissions)
        headers["X-Permissions"] = octalText(*permissions);
    // Both roads read the file with blocking calls, and the vsock road also waits for the
    // connection and the reply, so the work is moved off the caller's thread.
    auto& background = DispatchQueue::global(QualityOfService::userInitiated);
    if (usesTCP()) {
        // The job takes copies of the road and the arguments and does not capture the client, so
        // it does not depend on the client outliving the upload. The vsock job below does the same
        // with the machine and its queue.
        background.async([road = *m_tcp, fileURL, headers, progressHandler, completion] {
            sendFileViaTCP(road, fileURL, headers, progressHandler, completion);
        });
        return;
    }
    background.async([virtualMachine = m_virtualMachine, vmQueue = m_vmQueue, fileURL, name, headers,
                      progressHandler, completion] {
        // The upload reports failure by throwing; captureResult turns that into a failed Result,
        // so the completion is called on either ending, here on the background thread.
        completion(platform::captureResult([&] {
            if (!virtualMachine)
                throw PelkoClientError::notConnected();
            return sendFileViaVsock(virtualMachine, vmQueue, fileURL, name, headers, progressHandler);
        }));
    });
}

std::string PelkoClient::sendFileViaVsock(const SocketDeviceSource& virtualMachine,
                                          const std::shared_ptr<DispatchQueue>& vmQueue,
                                          const std::filesystem::path& fileURL, const std::string& name,
                                          const Headers& uploadHeaders, const ProgressHandler& progress) {
    // The size is taken from the path before the file is opened and becomes the announced length.
    // A missing file is reported here with its errno, ahead of the connection errors further down.
    struct stat attributes {};
    if (::stat(fileURL.c_str(), &attributes) != 0)
        throwFileError("The attributes of the file cannot be read", fileURL, errno);
    const auto size = static_cast<std::uint64_t>(attributes.st_size);
    // Refused before the open, as a directory or device has no size that could be announced.
    // openRegularFile checks again, since the path may lead elsewhere by then.
    if (!S_ISREG(attributes.st_mode))
        throw PelkoClientError::connectionFailed("Cannot open file");
    const UniqueFd file = openRegularFile(fileURL);
    if (!file)
        throw PelkoClientError::connectionFailed("Cannot open file");
    if (!vmQueue)
        throw PelkoClientError::connectionFailed("VM queue not available");

    // The head is framed (and a line break in a name refused) before anything is sent.
    std::string head =
        kit::HTTPUtilities::buildRequest("POST", "/api/v1/files/receive", uploadHeaders, std::nullopt);
    // The head built without a body ends in a blank line. Dropping its last two characters, one
    // line break, reopens the head for one more header; the next line adds the length and closes
    // it again. For a file of 5 bytes that ends in "Content-Length: 5" and two line breaks.
    head.resize(head.size() - 2);
    head += "Content-Length: " + std::to_string(size) + "\r\n\r\n";

    // Turns the asynchronous connect into a wait on this background thread. The callback refers to
    // this local promise, which stays valid because the function does not go on before the value
    // is set; the callback has to run exactly once, for a failure too.
    std::promise<Result<VirtioSocketConnection>> connected;
    connectToGuest(virtualMachine, *vmQueue, vsockPort, [&connected](Result<VirtioSocketConnection> result) {
        connected.set_value(std::move(result));
    });
    // A failed connect is not tested for separately: taking the value out of the Result is where
    // it ends the upload.
    VirtioSocketConnection connection = connected.get_future().get().value();
    const int fd = connection.fileDescriptor();

    if (platform::DescriptorIO::writeAll(fd, head) != 0)
        throw PelkoClientError::connectionFailed("Failed to write headers");
    // Progress runs from 0.0 once the head is written, through the body up to 0.95, to 1.0 when
    // the guest's answer has been decoded.
    if (progress)
        progress(0.0);
    std::string chunk(uploadChunk, '\0');
    // An empty file skips the loop, which also keeps the division by size below from meeting a
    // zero. Its upload consists of the head alone.
    for (std::uint64_t sent = 0; sent < size;) {
        // Capped by what is left of the announced size, so a file that grows meanwhile is cut
        // there and the body never exceeds Content-Length. 150000 bytes are asked for as 65536,
        // 65536 and 18928.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(uploadChunk, size - sent));
        const ssize_t count = platform::DescriptorIO::readSome(file.get(), chunk.data(), want);
        if (count < 0)
            throwFileError("The file cannot be read", fileURL, errno);
        // The guest expects the announced length; fewer bytes would be taken for a whole file.
        if (count == 0)
            throw PelkoClientError::connectionFailed("File shrank during upload");
        // Just the bytes actually read are written: a read may return fewer than asked for, and
        // the rest of the chunk still holds older data.
        if (const int error = platform::DescriptorIO::writeAll(
                fd, std::string_view(chunk.data(), static_cast<std::size_t>(count))))
            throw PelkoClientError::connectionFailed("Write failed: errno " + std::to_string(error));
        sent += static_cast<std::uint64_t>(count);
        // After the first 65536 of 150000 bytes this reports about 0.415. The last 0.05 is held
        // back because sent bytes do not yet mean a stored file.
        if (progress)
            progress(static_cast<double>(sent) / static_cast<double>(size) * 0.95);
    }
    ::shutdown(fd, SHUT_WR);
    // Only the sending direction has been shut down, which tells the guest that the body is over
    // while its answer can still arrive. The answer is read up to the end of the stream, so this
    // waits until the guest closes its side.
    std::string replyBytes;
    if (const int error = platform::DescriptorIO::readToEnd(fd, replyBytes, uploadReplyChunk))
        throw PelkoClientError::connectionFailed("Read failed: errno " + std::to_string(error));
    connection.close();

    const auto reply = HTTPResponseParser::parse(replyBytes);
    if (reply.statusCode != 200)
        throw PelkoClientError::invalidResponse(reply.statusCode);
    if (!reply.body)
        throw PelkoClientError::noContent();
    // Decoded before 1.0 is reported, so a reply that cannot be read fails without the progress
    // having reached its end.
    const auto stored = WireCoding::decodeBody<kit::FileReceiveResponse>(*reply.body);
    if (progress)
        progress(1.0);
    return stored.path;
}

// Unlike the vsock road, this one loads the whole file into memory and passes it on as a single
// body. A failure before the request is sent calls the completion directly on this background
// thread; later outcomes go through onReply.
void PelkoClient::sendFileViaTCP(const TCPRoad& road, const std::filesystem::path& fileURL,
                                 Headers uploadHeaders, ProgressHandler progress,
                                 Completion<std::string> completion) {
    auto contents = platform::captureResult([&] {
        const UniqueFd file = openRegularFile(fileURL);
        // openRegularFile throws for anything but a regular file, so an empty descriptor here
        // means the open itself failed and errno tells why.
        if (file.get() < 0)
            throwFileError("The file cannot be opened", fileURL, errno);
        std::string bytes;
        if (const int error = platform::DescriptorIO::readToEnd(file.get(), bytes))
            throwFileError("The file cannot be read", fileURL, error);
        return bytes;
    });
    if (!contents.ok()) {
        completion(Result<std::string>::failure(contents.error()));
        return;
    }
    // Marks the file as read, with nothing sent yet. This road has no finer steps: the next report
    // is 1.0, after a 200 reply.
    if (progress)
        progress(0.5);
    // The reply comes back on the main thread; decoding and the callbacks go back to a background one.
    auto onReply = [progress, completion](Result<TCPReply> reply) {
        // Shared so that handing the job to the queue copies a pointer and not the reply with its
        // body.
        auto shared = std::make_shared<Result<TCPReply>>(std::move(reply));
        DispatchQueue::global(QualityOfService::userInitiated).async([shared, progress, completion] {
            completion(platform::captureResult([&] {
                // A transport failure has no check of its own: asking for the value inside
                // captureResult passes it on to the completion like the errors thrown below.
                const TCPReply& answer = shared->value();
                if (answer.statusCode != 200)
                    throw PelkoClientError::invalidResponse(answer.statusCode);
                if (progress)
                    progress(1.0);
                return WireCoding::decodeBody<kit::FileReceiveResponse>(answer.body).path;
            }));
        });
    };
    // Shared for the same reason, as the body is the entire file. The main-queue job moves the
    // bytes out, which is sound because it runs once and nothing else reads them afterwards.
    auto body = std::make_shared<std::string>(std::move(contents).value());
    DispatchQueue::main().async([road, body, uploadHeaders, onReply] {
        road.request("POST", "/api/v1/files/receive", std::move(*body), uploadHeaders, onReply);
    });
}

void PelkoClient::fetchFile(std::string path, Completion<kit::FetchedFile> completion) {
    const std::string target = "/api/v1/files/" + PercentEncoding::path(path);
    // Worked out before the request, since path is not kept for the reply: "docs/a.txt" gives
    // a.txt. The vsock road returns this name as it is, the TCP road falls back on it when
    // Content-Disposition names no file.
    const std::string filename = lastPathComponent(path);
    if (usesTCP()) {
        m_tcp->request(
            "GET", target, std::nullopt, {},
            mappedTCP(std::move(completion), [filename](const TCPReply& reply) -> kit::FetchedFile {
                if (reply.statusCode != 200)
                    throw PelkoClientError::invalidResponse(reply.statusCode);
                return {reply.body,
                        dispositionFilename(reply.header("Content-Disposition")).value_or(filename),
                        octalPermissions(reply.header("X-Permissions"))};
            }));
        return;
    }
    vsockRequest("GET", target, std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [filename](const std::string& bytes) -> kit::FetchedFile {
                     auto reply = HTTPResponseParser::parseBinaryWithHeaders(bytes);
                     if (reply.statusCode != 200)
                         throw PelkoClientError::invalidResponse(reply.statusCode);
                     // A 200 without a body is an error here and not an empty file.
                     if (!reply.body)
                         throw PelkoClientError::noContent();
                     // Permissions that are missing or not valid octal become none and do not fail
                     // the fetch.
                     return {std::move(*reply.body), filename,
                             octalPermissions(headerNamed(reply.headers, "X-Permissions"))};
                 }));
}

void PelkoClient::listFiles(Completion<Texts> completion) {
    if (usesTCP()) {
        m_tcp->request("GET", "/api/v1/files", std::nullopt, {},
                       mappedTCP(std::move(completion), [](const TCPReply& reply) {
                           if (reply.statusCode != 200)
                               throw PelkoClientError::invalidResponse(reply.statusCode);
                           return WireCoding::decodeBody<kit::FileListResponse>(reply.body).files;
                       }));
        return;
    }
    vsockRequest("GET", "/api/v1/files", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) {
                     const auto reply = HTTPResponseParser::parse(bytes);
                     if (reply.statusCode != 200)
                         throw PelkoClientError::invalidResponse(reply.statusCode);
                     // A file list without a body counts as an error, unlike in fetchPendingURLs,
                     // where it is an empty list.
                     if (!reply.body)
                         throw PelkoClientError::noContent();
                     return WireCoding::decodeBody<kit::FileListResponse>(*reply.body).files;
                 }));
}

// Uses the same path as listFiles, so the method alone decides between reading the queue and
// emptying it. Only the status is looked at; a body in the reply is ignored.
void PelkoClient::clearFileQueue(Completion<void> completion) {
    if (usesTCP()) {
        m_tcp->request("DELETE", "/api/v1/files", std::nullopt, {},
                       mappedTCP(std::move(completion), [](const TCPReply& reply) {
                           if (reply.statusCode != 200)
                               throw PelkoClientError::invalidResponse(reply.statusCode);
                       }));
        return;
    }
    vsockRequest("DELETE", "/api/v1/files", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) {
                     const auto reply = HTTPResponseParser::parse(bytes);
                     if (reply.statusCode != 200)
                         throw PelkoClientError::invalidResponse(reply.statusCode);
                 }));
}

void PelkoClient::fetchPendingURLs(Completion<Texts> completion) {
    if (usesTCP()) {
        m_tcp->request("GET", "/api/v1/urls", std::nullopt, {},
                       mappedTCP(std::move(completion), [](const TCPReply& reply) {
                           if (reply.statusCode != 200)
                               throw PelkoClientError::invalidResponse(reply.statusCode);
                           return WireCoding::decodeBody<kit::URLListResponse>(reply.body).urls;
                       }));
        return;
    }
    vsockRequest("GET", "/api/v1/urls", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) {
                     const auto reply = HTTPResponseParser::parse(bytes);
                     if (reply.statusCode != 200)
                         throw PelkoClientError::invalidResponse(reply.statusCode);
                     // No body is taken to mean that no URLs are pending, so the caller gets a
                     // successful empty list.
                     if (!reply.body)
                         return Texts{};
                     return WireCoding::decodeBody<kit::URLListResponse>(*reply.body).urls;
                 }));
}

void PelkoClient::forgetPendingURL(std::string url, Completion<void> completion) {
    // The URL itself names the entry to drop, so it is percent-encoded into the request target; no
    // body is sent.
    const std::string target = "/api/v1/urls/" + PercentEncoding::path(url);
    if (usesTCP()) {
        m_tcp->request("DELETE", target, std::nullopt, {},
                       mappedTCP(std::move(completion), [](const TCPReply& reply) {
                           if (reply.statusCode != 200)
                               throw PelkoClientError::invalidResponse(reply.statusCode);
                       }));
        return;
    }
    vsockRequest("DELETE", target, std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) {
                     const auto reply = HTTPResponseParser::parse(bytes);
                     if (reply.statusCode != 200)
                         throw PelkoClientError::invalidResponse(reply.statusCode);
                 }));
}

void PelkoClient::openPath(std::string path, Completion<void> completion) {
    // The body is built before a road is chosen, so a path that cannot be put into JSON fails the
    // same way on both and nothing is sent.
    auto body = platform::captureResult([&] { return jsonBody({{"path", path}}); });
    if (!body.ok()) {
        // Delivered through the main queue and not called directly, so the completion does not run
        // while the caller is still inside openPath.
        DispatchQueue::main().async(
            [completion, error = body.error()] { completion(Result<void>::failure(error)); });
        return;
    }
    // Shared by both roads, whose replies differ in type but agree on the status, so that the rule
    // for success stands in one place.
    const auto check = [](std::int64_t status) {
        if (status != 200)
            throw PelkoClientError::invalidResponse(status);
    };
    if (usesTCP()) {
        m_tcp->request(
            "POST", "/api/v1/open", std::move(body).value(), {{"Content-Type", "application/json"}},
            mappedTCP(std::move(completion), [check](const TCPReply& reply) { check(reply.statusCode); }));
        return;
    }
    vsockRequest("POST", "/api/v1/open", std::move(body).value(), "application/json", {},
                 mapped(std::move(completion), [check](const std::string& bytes) {
                     check(HTTPResponseParser::parse(bytes).statusCode);
                 }));
}

}  // namespace pelko::helper
