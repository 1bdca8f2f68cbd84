#pragma once
// Reads one HTTP/1.1 request from a connection, bounded everywhere: the head must fit in
// maxHeadBytes, and a body is read only as far as its "Content-Length" says.

#include "peers/guest/HTTPRequest.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pelko::guest {

class HTTPRequestReader {
public:
    static constexpr std::size_t maxHeadBytes = 64 * 1024;

    explicit HTTPRequestReader(int fd) : m_fd(fd) {}

    // The request line and headers. Throws GuestError (400) for a malformed or oversized head, a
    // connection that ends before the head does, or a chunked body.
    HTTPRequest readHead();
    // Fills request.body; throws GuestError when the body is longer than the limit or cut short.
    void readBody(HTTPRequest& request, std::size_t limit);
    // Hands the body to the sink in pieces; throws GuestError when the peer hangs up early. The
    // sink returns false to stop (its own failure).
    void streamBody(const HTTPRequest& request, const std::function<bool(std::string_view)>& sink);

private:
    int m_fd;
    std::string m_buffer;
};

}  // namespace pelko::guest
