// Reading requests of the agent's one-shot HTTP/1.1 connections.
#include "peers/guest/HTTPRequestReader.h"

#include "kit/protocol/HTTPText.h"
#include "peers/guest/GuestError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/text/WellFormedUTF8.h"

#include <charconv>

namespace pelko::guest {

using platform::DescriptorIO;

namespace {

// Strips spaces and tabs only, and returns a view into the text passed in, which must outlive it.
// Text of nothing but blanks comes back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Must run before either body method: bytes a read brings in past the head stay in m_buffer, where
// streamBody looks first.
HTTPRequest HTTPRequestReader::readHead() {
    std::size_t end;
    char chunk[8192];
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each further read, so a peer that never ends its head makes the buffer
        // grow by at most one chunk past the limit.
        if (m_buffer.size() > maxHeadBytes)
            throw GuestError("The request head is larger than " + std::to_string(maxHeadBytes) + " bytes.");
        const ssize_t count = DescriptorIO::readSome(m_fd, chunk, sizeof(chunk));
        if (count <= 0)
            throw GuestError("The connection ended before the request head did.");
        m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
    // The last read can bring the blank line in beyond the limit: 65,000 buffered bytes pass the
    // check above, the next 8,192 may put the end at 70,000, and the head is refused here.
    if (end > maxHeadBytes)
        throw GuestError("The request head is larger than " + std::to_string(maxHeadBytes) + " bytes.");
    const std::string head = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 4);
    if (!platform::isWellFormedUTF8(head))
        throw GuestError("The request head is not UTF-8 text.");

    const auto lines = kit::HTTPText::split(head, "\r\n");
    const auto requestLine = kit::HTTPText::split(lines.front(), " ");
    if (requestLine.size() != 3 || requestLine[0].empty() || requestLine[1].empty() ||
        !requestLine[2].starts_with("HTTP/1."))
        throw GuestError("The request line is not \"METHOD TARGET HTTP/1.x\".");
    HTTPRequest request;
    request.method = std::string(requestLine[0]);
    request.target = std::string(requestLine[1]);
    if (!request.target.starts_with("/"))
        throw GuestError("The request target must begin with \"/\".");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // The first colon divides the line, so "Host: localhost:80" keeps "localhost:80" as its
        // value. A repeated name keeps the last value.
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos || colon == 0)
            throw GuestError("A request header line has no name.");
        request.headers[std::string(trim(lines[i].substr(0, colon)))] =
            std::string(trim(lines[i].substr(colon + 1)));
    }
    if (request.header("Transfer-Encoding"))
        throw GuestError("Chunked request bodies are not accepted; send a Content-Length.");
    if (const auto length = request.header("Content-Length")) {
        unsigned long long value = 0;
        // An unsigned parse takes no sign, so "-1" fails; a number too large for the type sets ec,
        // and "5x" stops short of the end.
        const auto result = std::from_chars(length->data(), length->data() + length->size(), value);
        if (length->empty() || result.ec != std::errc() || result.ptr != length->data() + length->size())
            throw GuestError("The Content-Length " + *length + " is not a number.");
        request.contentLength = value;
    }
    return request;
}

// The limit is checked against the announced length before anything is reserved or read, so a huge
// Content-Length costs no memory. No length counts as 0.
void HTTPRequestReader::readBody(HTTPRequest& request, std::size_t limit) {
    const unsigned long long length = request.contentLength.value_or(0);
    if (length > limit)
        throw GuestError("The request body is larger than " + std::to_string(limit) + " bytes.");
    request.body.clear();
    request.body.reserve(static_cast<std::size_t>(length));
    streamBody(request, [&](std::string_view piece) {
        request.body.append(piece);
        return true;
    });
}

// Passes on what readHead left in m_buffer, then reads the rest from the descriptor. With a length
// of 10 and 3 bytes buffered, 7 are left to read. A piece is valid only during its sink call, and
// a stop by the sink returns normally, so the caller must remember it.
void HTTPRequestReader::streamBody(const HTTPRequest& request,
                                   const std::function<bool(std::string_view)>& sink) {
    unsigned long long left = request.contentLength.value_or(0);
    if (!m_buffer.empty() && left > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<unsigned long long>(left, m_buffer.size()));
        if (!sink(std::string_view(m_buffer).substr(0, take)))
            return;
        m_buffer.erase(0, take);
        left -= take;
    }
    std::string chunk(256 * 1024, '\0');
    while (left > 0) {
        // Never asks for more than the body still lacks, as a peer that keeps the connection open
        // would leave a longer wait unanswered.
        const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(left, chunk.size()));
        const ssize_t count = DescriptorIO::readSome(m_fd, chunk.data(), want);
        if (count <= 0)
            throw GuestError("The connection ended before the request body did.");
        if (!sink(std::string_view(chunk.data(), static_cast<std::size_t>(count))))
            return;
        left -= static_cast<unsigned long long>(count);
    }
}

}  // namespace pelko::guest
