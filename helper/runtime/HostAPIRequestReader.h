#pragma once
// Collects one automation request from the bytes of a connection as they arrive: the header block
// (searched for its end only in the bytes not searched yet) and as many body bytes as it announces,
// within fixed bounds so that no client can make the helper hold or scan without limit.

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
    // The request's bytes so far: its header block and at most the announced body.
    const std::string& received() const { return m_received; }

private:
    void findHeaderEnd();

    std::string m_received;
    std::size_t m_searchedUpTo = 0;
    std::size_t m_requestSize = 0;  // header end + announced length, once the header end is known
    bool m_headerKnown = false;
    bool m_headerInvalid = false;
    State m_state = State::reading;
};

}  // namespace pelko::helper
