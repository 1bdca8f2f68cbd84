#pragma once
// The automation requests whose bytes go through the helper without being collected first: the
// clipboard written with its bytes as the body, whose body passes on to the guest as it arrives,
// and the clipboard read, whose bytes pass back to the client as the guest sends them. Their
// replies are the guest proxy's for the same outcome.

#include "helper/runtime/HostAPIRelay.h"
#include "helper/runtime/HostAPIRequest.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace pelko::helper {

class PelkoClient;

class HostAPIStreamedRoad {
public:
    HostAPIStreamedRoad() = delete;

    // The road of a request known by its head and the length of the body still to come, or nothing
    // when the request is collected whole and proxied. The client must complete on arrival.
    static std::optional<HostAPIRelay::Road> forRequest(const std::shared_ptr<PelkoClient>& client,
                                                        const HostAPIRequest& head, std::size_t bodyLength);
};

}  // namespace pelko::helper
