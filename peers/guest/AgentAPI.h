#pragma once
// The guest agent's HTTP API on port 5000: one request per connection, answered with the wire
// records the host decodes. Every failure is a reply with {"error": sentence}; nothing a request
// holds can bring the guest down.

#include "peers/guest/Guest.h"
#include "peers/guest/HTTPRequest.h"

#include <map>
#include <mutex>
#include <string>

namespace pelko::guest {

class HTTPRequestReader;

class AgentAPI {
public:
    // Bodies other than uploads are read whole up to this size.
    static constexpr std::size_t maxBodyBytes = 256 * 1024 * 1024;
    static constexpr std::size_t maxOpenBatches = 64;

    explicit AgentAPI(Guest& guest) : m_guest(guest) {}

    // Reads one request from the connection, writes the reply.
    void serve(int fd);
    // The reply to a request whose body has been read (everything but the upload).
    std::string respond(const HTTPRequest& request);

private:
    std::string receiveFile(const HTTPRequest& request, HTTPRequestReader& reader);
    std::string screenshot(const HTTPRequest& request);
    std::string annotatedScreenshot(const HTTPRequest& request);
    std::string batch(const HTTPRequest& request);
    std::string fetchFile(const std::string& encodedPath);
    std::string listDirectory(const HTTPRequest& request);
    std::string fileOperation(const std::string& path, const HTTPRequest& request);

    Guest& m_guest;
    std::mutex m_batchMutex;
    // Per upload batch: the name each dropped top-level item got in Downloads.
    std::map<std::string, std::map<std::string, std::string>> m_batches;
};

}  // namespace pelko::guest
