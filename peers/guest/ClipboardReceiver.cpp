// Setting the guest clipboard from a request body.
#include "peers/guest/ClipboardReceiver.h"

#include "peers/guest/AgentAPI.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/ClipboardContent.h"
#include "peers/guest/HTTPRequestReader.h"

namespace pelko::guest {

std::string ClipboardReceiver::receive(HTTPRequest& request, HTTPRequestReader& reader) {
    // A saved state's clipboard is checked against this limit; nothing may set a larger one.
    static_assert(AgentAPI::maxBodyBytes <= ClipboardContent::maxBytes);
    // The host waits rather than being told to try again: its client has no answer for that.
    std::lock_guard receiving(m_receiving);
    reader.readBody(request, AgentAPI::maxBodyBytes);
    const auto type = request.header("X-Clipboard-Type");
    m_guest.setClipboard(
        {type && !type->empty() ? *type : ClipboardContent::plainTextType, std::move(request.body)});
    return okReply();
}

}  // namespace pelko::guest
