// The file stays open: each look is one positioned read of a text the kernel makes afresh.
#include "peers/guest/TCPSocketCount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace pelko::guest {

std::optional<long> TCPSocketCount::read() {
    if (!m_file)
        m_file.reset(::open("/proc/net/sockstat", O_RDONLY | O_CLOEXEC));
    if (!m_file)
        return std::nullopt;
    char text[1024];
    ssize_t size = 0;
    do
        size = ::pread(m_file.get(), text, sizeof text, 0);
    while (size < 0 && errno == EINTR);
    if (size <= 0) {
        m_file.reset();
        return std::nullopt;
    }
    return parse(std::string_view(text, std::size_t(size)));
}

std::optional<long> TCPSocketCount::parse(std::string_view sockstat) {
    constexpr std::string_view label = "TCP: inuse ";
    // At the start of a line: "UDP: inuse" and the like end in the same words.
    std::size_t at = 0;
    while (!sockstat.substr(at).starts_with(label)) {
        at = sockstat.find('\n', at);
        if (at == std::string_view::npos)
            return std::nullopt;
        ++at;
    }
    const char* digits = sockstat.data() + at + label.size();
    long count = 0;
    const auto [end, error] = std::from_chars(digits, sockstat.data() + sockstat.size(), count);
    if (error != std::errc() || end == digits)
        return std::nullopt;
    return count;
}

}  // namespace pelko::guest
