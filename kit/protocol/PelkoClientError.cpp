/*
 * Gives each error its kind, its payload and the sentence that describes it. The named factories
 * fill the payload their kind uses and leave the other field at 0 or empty. The private
 * constructor then composes the sentence once, and what() hands out that stored copy, so calling
 * it allocates nothing.
 */
#include "kit/protocol/PelkoClientError.h"

namespace pelko::kit {

// errorDescription() reads the other three fields, which works because m_description is declared
// last in the class and so is initialised last.
PelkoClientError::PelkoClientError(Kind kind, std::int64_t statusCode, std::string text)
    : m_kind(kind), m_statusCode(statusCode), m_text(std::move(text)), m_description(errorDescription()) {}

PelkoClientError PelkoClientError::invalidResponse(std::int64_t statusCode) {
    return {Kind::invalidResponse, statusCode, {}};
}
PelkoClientError PelkoClientError::connectionFailed(std::string reason) {
    return {Kind::connectionFailed, 0, std::move(reason)};
}
PelkoClientError PelkoClientError::guestError(std::string message) {
    return {Kind::guestError, 0, std::move(message)};
}
PelkoClientError PelkoClientError::notConnected() {
    return {Kind::notConnected, 0, {}};
}
PelkoClientError PelkoClientError::noContent() {
    return {Kind::noContent, 0, {}};
}
PelkoClientError PelkoClientError::encodingError() {
    return {Kind::encodingError, 0, {}};
}
PelkoClientError PelkoClientError::decodingError() {
    return {Kind::decodingError, 0, {}};
}
PelkoClientError PelkoClientError::timeout() {
    return {Kind::timeout, 0, {}};
}

std::string PelkoClientError::errorDescription() const {
    switch (m_kind) {
        case Kind::invalidResponse:
            return "Invalid response from guest (status " + std::to_string(m_statusCode) + ")";
        case Kind::connectionFailed:
            return "Connection failed: " + m_text;
        case Kind::guestError:
            // The guest's own words go out without a prefix, so an empty message yields an empty
            // description.
            return m_text;
        case Kind::notConnected:
            return "Not connected to guest";
        case Kind::noContent:
            return "No content available";
        case Kind::encodingError:
            return "Failed to encode request";
        case Kind::decodingError:
            return "Failed to decode response";
        case Kind::timeout:
            return "Connection timed out";
    }
    return {};
}

}  // namespace pelko::kit
