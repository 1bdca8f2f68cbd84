// Setting the guest clipboard from a request body.
#include "peers/guest/ClipboardReceiver.h"

#include "peers/guest/AgentAPI.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/ClipboardContent.h"
#include "peers/guest/ClipboardSpool.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/HTTPRequestReader.h"

#include <memory>

namespace pelko::guest {

std::string ClipboardReceiver::receive(HTTPRequest& request, HTTPRequestReader& reader) {
    // A saved state's clipboard is checked against this limit; nothing may set a larger one.
    static_assert(AgentAPI::maxBodyBytes <= ClipboardContent::maxBytes);
    // The host waits rather than being told to try again: its client has no answer for that.
    std::lock_guard receiving(m_receiving);
    if (request.contentLength.value_or(0) > AgentAPI::maxBodyBytes)
        throw GuestError("The request body is larger than " + std::to_string(AgentAPI::maxBodyBytes) +
                         " bytes.");
    auto spool = std::make_shared<ClipboardSpool>(m_guest.spoolFolder());
    bool kept = true;
    reader.streamBody(request, [&](std::string_view piece) { return kept = spool->append(piece); });
    if (!kept)
        throw GuestError::internal("The clipboard could not be held on its way: " + spool->failure() + ".");
    // The file it arrived in becomes the clipboard as it stands: nothing is read back to replace
    // the old one, so nothing can fail between letting go of the old and holding the new.
    const auto type = request.header("X-Clipboard-Type");
    m_guest.setClipboard(
        {type && !type->empty() ? *type : ClipboardContent::plainTextType, {}, std::move(spool)});
    return okReply();
}

}  // namespace pelko::guest
