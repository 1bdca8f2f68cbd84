// The request's end is found incrementally: each read is searched once (with the three bytes before
// it, for a separator split across reads), so a slow or endless header costs linear time.
#include "helper/runtime/HostAPIRequestReader.h"

#include "helper/runtime/HostAPIRequest.h"

#include <algorithm>

namespace pelko::helper {
namespace {
constexpr std::string_view separator = "\r\n\r\n";
}

HostAPIRequestReader::State HostAPIRequestReader::append(std::string_view bytes) {
    if (m_state != State::reading || m_headerInvalid)
        return m_state;
    if (m_headerKnown) {
        const std::size_t room = m_bodySize - m_body.size();
        m_body.append(bytes.substr(0, std::min(room, bytes.size())));
        if (m_body.size() >= m_bodySize)
            m_state = State::complete;
        return m_state;
    }
    // Never keep more than one header block's worth (plus its separator) while looking for its end.
    const std::size_t before = m_head.size();
    const std::size_t room = maxHeaderBytes + separator.size() - before;
    m_head.append(bytes.substr(0, std::min(room, bytes.size())));
    findHeaderEnd();
    if (!m_headerKnown && !m_headerInvalid && m_head.size() > maxHeaderBytes)
        m_state = State::headerTooLarge;
    // The bytes that followed the separator in this piece begin the body.
    else if (m_headerKnown && m_state == State::reading)
        return append(bytes.substr(m_head.size() - before));
    return m_state;
}

void HostAPIRequestReader::findHeaderEnd() {
    const std::size_t from =
        m_searchedUpTo >= separator.size() - 1 ? m_searchedUpTo - (separator.size() - 1) : 0;
    const auto found = std::string_view(m_head).find(separator, from);
    m_searchedUpTo = m_head.size();
    if (found == std::string_view::npos)
        return;
    const std::size_t headerEnd = found + separator.size();
    if (found > maxHeaderBytes) {
        m_state = State::headerTooLarge;
        return;
    }
    if (!HostAPIRequest::headerText(std::string_view(m_head).substr(0, headerEnd))) {
        // Read on until the client ends, keeping nothing more: it gets no reply.
        m_headerInvalid = true;
        m_head.resize(headerEnd);
        return;
    }
    const std::int64_t length = HostAPIRequest::contentLength(std::string_view(m_head).substr(0, found));
    if (length > maxBodyBytes) {
        m_state = State::bodyTooLarge;
        return;
    }
    m_headerKnown = true;
    m_head.resize(headerEnd);
    m_bodySize = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
    // One buffer of the announced size: a large body is never moved about while it grows. Its
    // pages are taken only as bytes arrive.
    m_body.reserve(m_bodySize);
    if (m_bodySize == 0)
        m_state = State::complete;
}

}  // namespace pelko::helper
