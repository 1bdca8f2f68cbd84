#pragma once
// The system calls every stream connection makes on a descriptor, with EINTR retried and SIGPIPE
// never raised on a socket: one read, one write, and the loops built on them.

#include <sys/types.h>
#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::platform {

class DescriptorIO {
public:
    DescriptorIO() = delete;

    // read(2), retried on EINTR: the count, 0 at end of stream, or -1 with errno set.
    static ssize_t readSome(int fd, char* buffer, std::size_t size);
    // One write, retried on EINTR; on a socket a gone peer gives EPIPE rather than SIGPIPE.
    static ssize_t writeSome(int fd, const char* data, std::size_t size);

    // Writes every byte in slices of at most `slice` bytes. Returns 0 on success, else the error
    // number of the failed write (EPIPE for a write that accepted nothing).
    static int writeAll(int fd, std::string_view data, std::size_t slice = 65536);
    // Appends what arrives, in reads of at most `chunk` bytes, until end of stream. Returns 0, or the
    // error number of the failed read (what arrived before it stays appended).
    static int readToEnd(int fd, std::string& into, std::size_t chunk = 65536);
};

}  // namespace pelko::platform
