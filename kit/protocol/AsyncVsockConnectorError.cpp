// The sentences of the connector's own failures.
#include "kit/protocol/AsyncVsockConnectorError.h"

namespace pelko::kit {

// The text is built last, from m_kind and m_seconds, so those two must stay declared before
// m_description. Storing it lets what() return a pointer that lives as long as the error.
AsyncVsockConnectorError::AsyncVsockConnectorError(Kind kind, std::uint64_t seconds)
    : m_kind(kind), m_seconds(seconds), m_description(errorDescription()) {}

AsyncVsockConnectorError AsyncVsockConnectorError::timeout(std::uint64_t seconds) {
    return {Kind::timeout, seconds};
}
AsyncVsockConnectorError AsyncVsockConnectorError::noSocketDevice() {
    // Equality compares seconds too, so kinds without a time-out always carry 0.
    return {Kind::noSocketDevice, 0};
}
AsyncVsockConnectorError AsyncVsockConnectorError::cancelled() {
    return {Kind::cancelled, 0};
}

std::string AsyncVsockConnectorError::errorDescription() const {
    switch (m_kind) {
        case Kind::timeout:
            // Fractions are already gone here: a connector time-out of 1.5 seconds reads "1s".
            return "Timed out connecting to guest vsock after " + std::to_string(m_seconds) + "s";
        case Kind::noSocketDevice:
            return "No virtio socket device is configured on the VM";
        case Kind::cancelled:
            return "Vsock connect operation was cancelled";
    }
    return {};
}

}  // namespace pelko::kit
