// The unnamed file a clipboard body waits in.
#include "peers/guest/ClipboardSpool.h"

#include "peers/guest/GuestError.h"
#include "platform/files/DescriptorIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pelko::guest {

namespace {

// An unnamed file in the folder; where the file system refuses those, a named one that loses its
// name at once.
int openUnnamed(const std::filesystem::path& folder) {
    // O_TMPFILE takes the folder itself as the path and makes a file with no name in it.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only the errors that mean such files are not supported lead to the named one. Others, such
    // as a missing folder, return at once with errno intact for the constructor's message.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name = (folder / ".clipboard-XXXXXX").string();
    // mkostemp writes the chosen name over the X's, so the string must be writable and is then the
    // name to unlink.
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(name.c_str());
    return named;
}

}  // namespace

ClipboardSpool::ClipboardSpool(const std::filesystem::path& folder) : m_file(openUnnamed(folder)) {
    if (!m_file)
        throw GuestError::internal("The clipboard could not be held on its way in " + folder.string() + ": " +
                                   std::strerror(errno) + ".");
}

bool ClipboardSpool::append(std::string_view piece) {
    m_error = platform::DescriptorIO::writeAll(m_file.get(), piece);
    if (m_error != 0)
        return false;
    // A piece counts only once it is written whole.
    m_size += piece.size();
    return true;
}

std::string ClipboardSpool::failure() const {
    return std::strerror(m_error);
}

std::string ClipboardSpool::readAll() const {
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(m_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::pread(m_file.get(), bytes.data() + done, bytes.size() - done, off_t(done));
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 means the file is shorter than m_size; without this check the loop would
        // never end.
        if (count <= 0)
            throw GuestError::internal(std::string("The clipboard could not be read back from the disk: ") +
                                       (count < 0 ? std::strerror(errno) : "it ended early") + ".");
        done += std::size_t(count);
    }
    return bytes;
}

bool ClipboardSpool::writeTo(int connection) const {
    std::string buffer(std::size_t(std::min<std::uint64_t>(m_size, 1 << 20)), '\0');
    for (std::uint64_t done = 0; done < m_size;) {
        const std::size_t wanted = std::size_t(std::min<std::uint64_t>(m_size - done, buffer.size()));
        const ssize_t count = ::pread(m_file.get(), buffer.data(), wanted, off_t(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0 || platform::DescriptorIO::writeAll(
                              connection, std::string_view(buffer.data(), std::size_t(count))) != 0)
            return false;
        done += std::uint64_t(count);
    }
    return true;
}

}  // namespace pelko::guest
