#pragma once
// Collects one automation request from the bytes of a connection as they arrive: the header block
// (searched for its end only in the bytes not searched yet) and as many body bytes as it announces,
// within fixed bounds so that no client can make the helper hold or scan without limit. The body is
// kept apart from the header block, in one buffer of its announced size, so that it is never copied
// as a whole on its way to the handler.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko::helper {

class HostAPIRequestReader {
public:
    static constexpr std::size_t maxHeaderBytes = 64 * 1024;
    static constexpr std::int64_t maxBodyBytes = 256LL * 1024 * 1024;

    enum class State {
        reading,
        // The header block and the body it announces are here (a negative length needs none).
        complete,
        // No header end within maxHeaderBytes: answered 431.
        headerTooLarge,
        // An announced length beyond maxBodyBytes: answered 413.
        bodyTooLarge,
    };

    // Takes the next bytes of the connection; returns the state after them. Bytes past the body's
    // announced length are dropped, as are bytes after a header block that is not UTF-8 (such a
    // request gets no reply, so nothing of it is kept beyond its header).
    State append(std::string_view bytes);
    State state() const { return m_state; }
    // Whether the header block is complete and acceptable, so that the body's length is known.
    bool headerKnown() const { return m_headerKnown; }
    // The body's announced length (0 for none), once the header block is known.
    std::size_t bodyLength() const { return m_bodySize; }
    // The header block with its separator once its end is known, else the bytes so far.
    const std::string& head() const { return m_head; }
    // The body's bytes so far, at most the announced length.
    const std::string& body() const { return m_body; }
    std::string takeBody() { return std::move(m_body); }

private:
    void findHeaderEnd();

    std::string m_head;
    std::string m_body;
    std::size_t m_searchedUpTo = 0;
    std::size_t m_bodySize = 0;  // the announced length, once the header end is known
    bool m_headerKnown = false;
    bool m_headerInvalid = false;
    State m_state = State::reading;
};

}  // namespace pelko::helper
