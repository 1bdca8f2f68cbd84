#pragma once
// The guest agent's HTTP API on port 5000: one request per connection, answered with the wire
// records the host decodes. Every failure is a reply with {"error": sentence}; nothing a request
// holds can bring the guest down.

#include "peers/guest/AgentRoutes.h"
#include "peers/guest/AgentWriteGate.h"
#include "peers/guest/ClipboardReceiver.h"
#include "peers/guest/Guest.h"
#include "peers/guest/HTTPRequest.h"
#include "peers/guest/UploadReceiver.h"

#include <string>
#include <vector>

namespace pelko::guest {

class AgentAPI {
public:
    // Bodies other than uploads are read whole up to this size.
    static constexpr std::size_t maxBodyBytes = 256 * 1024 * 1024;

    explicit AgentAPI(Guest& guest);

    // Removes what writes of an earlier run of the guest left when they were cut short (a guest
    // killed or suspended midway) in the folders they most often go to: the Downloads folder, the
    // Desktop (where queued host files go) and the top of each writable share. Any other folder is
    // cleared when the next write goes there.
    void removeLeftovers();
    // Reads one request from the connection, writes the reply.
    void serve(int fd);
    // The reply to a request whose body has been read (everything but an upload or a clipboard
    // being set); empty when the route wrote its reply onto `connection` itself.
    std::string respond(const HTTPRequest& request, int connection);
    // Every request but a read (GET), which may change the guest, as the guest's stop sees them.
    AgentWriteGate& writes() { return m_writes; }

private:
    // The first route for the request's method and path; throws GuestError 405 when only other
    // methods are served there and 404 when nothing is.
    const AgentRoute& routeFor(const HTTPRequest& request) const;

    Guest& m_guest;
    const std::vector<AgentRoute> m_routes;
    UploadReceiver m_uploads;
    ClipboardReceiver m_clipboards;
    AgentWriteGate m_writes;
};

}  // namespace pelko::guest
