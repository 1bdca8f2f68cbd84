/*
 * Keeps a partly downloaded file on disk through one descriptor held in m_file. A successful open
 * comes first, since the other calls work on that descriptor; blocks are then written at explicit
 * offsets, and finish checks the length and closes. Setup and finishing failures are thrown, while
 * write returns an errno value and availableSpace an empty optional.
 */
#include "app/restore/PartialDownloadFile.h"

#include "app/restore/IPSWError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace pelko::app {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument so that errno is read before the string work here can
// change it.
std::runtime_error fileError(const char* what, int error) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(error) + ".");
}

}  // namespace

PartialDownloadFile::PartialDownloadFile(std::string path) : m_path(std::move(path)) {}

qint64 PartialDownloadFile::open(bool resume) {
    if (!resume)
        ::unlink(m_path.c_str());
    // Neither followed nor waited on: a link, a folder or a pipe in the cache is not ours to write.
    constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(m_path.c_str(), flags);
    // O_EXCL makes creation fail with EEXIST if something appeared at the path since the first
    // attempt, instead of opening it.
    if (fd < 0 && errno == ENOENT)
        fd = ::open(m_path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && (errno == ENOENT || errno == EEXIST || errno == EISDIR || errno == ELOOP || errno == ENXIO))
        throw IPSWError(IPSWError::unableToCreateFile);
    if (fd < 0)
        throw fs::filesystem_error("Cannot open the partial download", m_path,
                                   std::error_code(errno, std::generic_category()));
    // Ownership passes to m_file before the checks, so the descriptor is closed on the failure
    // path too.
    m_file.reset(fd);
    struct stat info {};
    // The open flags do not rule out everything: a pipe that has a reader opens without error, and
    // is turned away here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        m_file.reset();
        throw IPSWError(IPSWError::unableToCreateFile);
    }
    return resume ? qint64(info.st_size) : 0;
}

// Returns 0 once the whole block is written, otherwise an errno value. A short write continues
// where it stopped. On failure the file is cut back to offset: if 200 of 500 bytes at offset 1000
// were written, it ends at 1000 again, with no half block for a resume to count.
int PartialDownloadFile::write(const char* data, qint64 size, qint64 offset) {
    qint64 written = 0;
    while (written < size) {
        const ssize_t count =
            ::pwrite(m_file.get(), data + written, std::size_t(size - written), off_t(offset + written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // Saved before ftruncate, which may overwrite errno; a write of zero bytes sets no
            // errno, so it is reported as EIO.
            const int error = count < 0 ? errno : EIO;
            // Shrinking needs no space, so this holds on a full disk too; the write's error is the one told.
            [[maybe_unused]] const int cut = ::ftruncate(m_file.get(), off_t(offset));
            return error;
        }
        written += count;
    }
    return 0;
}

void PartialDownloadFile::startOver() {
    if (::ftruncate(m_file.get(), 0) != 0)
        throw fileError("Cannot empty the partial download", errno);
}

std::optional<qint64> PartialDownloadFile::availableSpace() const {
    struct statvfs volume {};
    if (::fstatvfs(m_file.get(), &volume) != 0)
        return std::nullopt;
    // f_bavail counts blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    return qint64(volume.f_bavail) * qint64(volume.f_frsize);
}

void PartialDownloadFile::finish(qint64 length) {
    struct stat info {};
    if (::fstat(m_file.get(), &info) != 0)
        throw fileError("Cannot read the partial download's length", errno);
    if (qint64(info.st_size) != length)
        throw std::runtime_error("The downloaded file does not have the length the server announced.");
    // Some file systems report a delayed write error only at close, so its result decides whether
    // the download counts as finished.
    if (m_file.close() != 0)
        throw fileError("Cannot finish writing the partial download", errno);
}

}  // namespace pelko::app
