// POSIX calls rather than QFile/QSaveFile: bundle paths are bytes, and a path that is not
// UTF-8 must still name the same file.
#include "kit/bundle/FileOperations.h"

#include "kit/bundle/FileSystemError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/FileCopier.h"
#include "platform/files/RegularFileReader.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace pelko::kit {

namespace fs = std::filesystem;

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

std::string temporarySibling(const fs::path& url) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
    return (url.parent_path() / ("." + url.filename().string() + ".tmp-" + suffix)).string();
}

}  // namespace

std::string readFileContents(const fs::path& url, std::size_t sizeLimit) {
    try {
        return platform::RegularFileReader::readAll(url, sizeLimit);
    } catch (const platform::RegularFileError& error) {
        throw FileSystemError("read", url, error.code(), error.reason());
    }
}

void writeFileAtomically(const fs::path& url, std::string_view bytes) {
    std::string temporary;
    int fd = -1;
    do {
        temporary = temporarySibling(url);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0)
        throw FileSystemError::fromErrno("write", url);
    UniqueFd file(fd);
    try {
        struct stat existing {};
        if (::stat(url.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            ::fchmod(file.get(), existing.st_mode & 07777);
        if (const int error = DescriptorIO::writeAll(file.get(), bytes))
            throw FileSystemError("write", url, std::error_code(error, std::generic_category()));
        if (::fsync(file.get()) != 0 || file.close() != 0)
            throw FileSystemError::fromErrno("write", url);
        if (::rename(temporary.c_str(), url.c_str()) != 0)
            throw FileSystemError::fromErrno("replace", url);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename itself survives a crash only once the folder is synced too.
    const fs::path folder = url.has_parent_path() ? url.parent_path() : fs::path(".");
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
}

void writeData(const QByteArray& data, const fs::path& url) {
    const fs::path folder = url.parent_path();
    std::error_code error;
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error)
            throw FileSystemError("create the folder", folder, error);
    }
    writeFileAtomically(url, std::string_view(data.constData(), std::size_t(data.size())));
}

void syncFolder(const fs::path& folder) {
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0)
        throw FileSystemError::fromErrno("flush the folder", folder);
}

void syncFile(const fs::path& file) {
    UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (descriptor.get() < 0 || ::fsync(descriptor.get()) != 0)
        throw FileSystemError::fromErrno("flush", file);
}

void copyItem(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error))) {
        fs::remove_all(to, error);
        if (error)
            throw FileSystemError("remove", to, error);
    }
    try {
        platform::copyItem(from, to);
    } catch (const fs::filesystem_error& failure) {
        throw FileSystemError("copy '" + from.string() + "' to", to, failure.code());
    }
}

}  // namespace pelko::kit
