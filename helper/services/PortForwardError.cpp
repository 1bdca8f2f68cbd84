/*
 * Makes the errors of a failed start, each from its kind, the errno and a message prefix that the
 * constructor completes: listenFailed(98) reads "Failed to listen: errno 98".
 */
#include "helper/services/PortForwardError.h"

namespace pelko::helper {

PortForwardError PortForwardError::socketCreationFailed(std::int32_t errorNumber) {
    return {Kind::socketCreationFailed, errorNumber, "Failed to create socket: errno "};
}

PortForwardError PortForwardError::bindFailed(std::int32_t errorNumber) {
    return {Kind::bindFailed, errorNumber, "Failed to bind socket: errno "};
}

PortForwardError PortForwardError::listenFailed(std::int32_t errorNumber) {
    return {Kind::listenFailed, errorNumber, "Failed to listen: errno "};
}

}  // namespace pelko::helper
