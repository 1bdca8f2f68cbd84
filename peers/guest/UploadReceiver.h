#pragma once
// Uploads from the host: the body is streamed to a hidden partial file in "~/Downloads" and put
// in place whole. Files of one batch (X-Batch-ID) keep their top-level folder together.

#include "peers/guest/Guest.h"
#include "peers/guest/HTTPRequest.h"

#include <map>
#include <mutex>
#include <string>

namespace pelko::guest {

class HTTPRequestReader;

class UploadReceiver {
public:
    static constexpr std::size_t maxOpenBatches = 64;

    explicit UploadReceiver(Guest& guest) : m_guest(guest) {}

    // Reads the upload's body from the reader; the reply names where the file went.
    std::string receive(const HTTPRequest& request, HTTPRequestReader& reader);

private:
    Guest& m_guest;
    std::mutex m_batchMutex;
    // Per upload batch: the name each dropped top-level item got in Downloads.
    std::map<std::string, std::map<std::string, std::string>> m_batches;
};

}  // namespace pelko::guest
