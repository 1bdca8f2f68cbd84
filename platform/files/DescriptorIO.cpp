// send(2) with MSG_NOSIGNAL keeps a hung-up peer from ending the process even where SIGPIPE is not
// ignored; descriptors that are not sockets fall back to write(2).
#include "platform/files/DescriptorIO.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelko::platform {

ssize_t DescriptorIO::readSome(int fd, char* buffer, std::size_t size) {
    ssize_t count;
    do {
        count = ::read(fd, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

ssize_t DescriptorIO::writeSome(int fd, const char* data, std::size_t size) {
    ssize_t count;
    do {
        count = ::send(fd, data, size, MSG_NOSIGNAL);
        if (count < 0 && errno == ENOTSOCK) {
            do {
                count = ::write(fd, data, size);
            } while (count < 0 && errno == EINTR);
            return count;
        }
    } while (count < 0 && errno == EINTR);
    return count;
}

int DescriptorIO::writeAll(int fd, std::string_view data, std::size_t slice) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t length = std::min(slice, data.size() - offset);
        const ssize_t count = writeSome(fd, data.data() + offset, length);
        if (count < 0)
            return errno;
        // A write that takes nothing would never finish; the peer is as good as gone.
        if (count == 0)
            return EPIPE;
        offset += static_cast<std::size_t>(count);
    }
    return 0;
}

int DescriptorIO::readToEnd(int fd, std::string& into, std::size_t chunk) {
    for (;;) {
        const std::size_t start = into.size();
        into.resize(start + chunk);
        const ssize_t count = readSome(fd, into.data() + start, chunk);
        const int error = count < 0 ? errno : 0;
        into.resize(start + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count < 0)
            return error;
        if (count == 0)
            return 0;
    }
}

}  // namespace pelko::platform
