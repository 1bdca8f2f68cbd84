#pragma once
// The automation endpoints: a fixed mapping from method and path to one operation of the guest
// agent client, with the request's inputs checked and every outcome turned into a reply.

#include "helper/runtime/HostAPIRequest.h"
#include "helper/runtime/HostAPIResponse.h"
#include "kit/protocol/ClipboardGetResponse.h"
#include "platform/dispatch/Result.h"

#include <exception>
#include <functional>
#include <memory>

namespace pelko::helper {

class PelkoClient;

class HostAPIGuestProxy {
public:
    using Respond = std::function<void(HostAPIResponse)>;

    HostAPIGuestProxy() = delete;

    // Runs on the thread the client's operations are called on and responds exactly once, where
    // they complete; never fails. The client is held until its operation finishes. An absent
    // client answers 500 "Guest client not available".
    static void proxyToGuest(std::shared_ptr<PelkoClient> client, HostAPIRequest request, Respond respond);

    // The replies of the clipboard endpoints, shared with the roads that carry their bytes through:
    // a failed operation as 500 with its description; the guest's clipboard as 200 with its bytes
    // and type, 204 when it is empty.
    static HostAPIResponse failureReply(const std::exception_ptr& error);
    static HostAPIResponse clipboardReply(platform::Result<kit::ClipboardGetResponse> result);
};

}  // namespace pelko::helper
