// open(O_NONBLOCK), then fstat, then reads: the order that never waits on what is not a file.
#include "platform/files/RegularFileReader.h"

#include "platform/files/DescriptorIO.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pelko::platform {

namespace {

RegularFileError systemError() {
    const int error = errno;
    return RegularFileError(std::error_code(error, std::generic_category()), std::strerror(error));
}

RegularFileError tooLarge(std::size_t sizeLimit) {
    return RegularFileError(std::make_error_code(std::errc::file_too_large),
                            "it is larger than " + std::to_string(sizeLimit) + " bytes");
}

}  // namespace

UniqueFd RegularFileReader::open(const std::filesystem::path& path, int flags, std::size_t sizeLimit) {
    UniqueFd file(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        throw systemError();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        throw systemError();
    if (!S_ISREG(status.st_mode))
        throw RegularFileError(std::make_error_code(std::errc::invalid_argument), "it is not a regular file");
    if (std::uint64_t(status.st_size) > sizeLimit)
        throw tooLarge(sizeLimit);
    return file;
}

std::string RegularFileReader::readAll(const std::filesystem::path& path, std::size_t sizeLimit, int flags) {
    const UniqueFd file = open(path, O_RDONLY | flags, sizeLimit);
    struct stat status {};
    ::fstat(file.get(), &status);
    std::string contents;
    contents.reserve(std::size_t(status.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = DescriptorIO::readSome(file.get(), chunk, sizeof chunk);
        if (got < 0)
            throw systemError();
        if (got == 0)
            return contents;
        if (contents.size() + std::size_t(got) > sizeLimit)
            throw tooLarge(sizeLimit);
        contents.append(chunk, std::size_t(got));
    }
}

std::string RegularFileReader::readStart(const std::filesystem::path& path, std::size_t count) {
    const UniqueFd file = open(path, O_RDONLY, std::numeric_limits<std::size_t>::max());
    std::string contents(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = DescriptorIO::readSome(file.get(), contents.data() + done, count - done);
        if (got < 0)
            throw systemError();
        if (got == 0)
            break;
        done += std::size_t(got);
    }
    contents.resize(done);
    return contents;
}

}  // namespace pelko::platform
