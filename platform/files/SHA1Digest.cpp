/*
 * Runs one OpenSSL digest context per object through start, update and finish. The context is
 * started on construction and again at the end of finishHex, so an object takes bytes for its next
 * digest without a separate call. File hashing is a read loop that feeds update, so bytes from
 * memory and from files can follow each other in one digest.
 */
#include "platform/files/SHA1Digest.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <openssl/evp.h>

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace pelko::platform {

struct SHA1Digest::Context {
    // Null when the allocation fails: start() turns that into an exception, and EVP_MD_CTX_free
    // accepts null.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
    void start() {
        if (!context || EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1)
            throw std::runtime_error("SHA-1 is not available.");
    }
};

SHA1Digest::SHA1Digest() : m_context(std::make_unique<Context>()) {
    m_context->start();
}

// Defaulted here because unique_ptr needs the complete Context to delete it.
SHA1Digest::~SHA1Digest() = default;
// A move leaves the source with a null m_context, so it must be move-assigned before it is fed or
// finished again.
SHA1Digest::SHA1Digest(SHA1Digest&&) noexcept = default;
SHA1Digest& SHA1Digest::operator=(SHA1Digest&&) noexcept = default;

SHA1Digest::SHA1Digest(const SHA1Digest& other) : m_context(std::make_unique<Context>()) {
    *this = other;
}

SHA1Digest& SHA1Digest::operator=(const SHA1Digest& other) {
    if (this != &other && (!m_context->context || EVP_MD_CTX_copy_ex(m_context->context, other.m_context->context) != 1))
        throw std::runtime_error("SHA-1 is not available.");
    return *this;
}

void SHA1Digest::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(m_context->context, data, size);
}

std::string SHA1Digest::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->context, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    m_context->start();
    return text;
}

void SHA1Digest::updateFromFile(const std::filesystem::path& file, std::optional<std::uint64_t> length) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::filesystem::filesystem_error("Cannot open the file to hash it", file,
                                                std::error_code(errno, std::generic_category()));
    constexpr std::size_t kPiece = 4 * 1024 * 1024;
    std::vector<char> buffer(kPiece);
    // UINT64_MAX stands for no limit; the loop then ends at end of file.
    std::uint64_t left = length.value_or(UINT64_MAX);
    while (left > 0) {
        // A length of 5 MiB asks for 4 MiB first and then for what is left, never for bytes past
        // the length.
        const ssize_t got =
            DescriptorIO::readSome(fd.get(), buffer.data(), std::min<std::uint64_t>(kPiece, left));
        if (got < 0)
            throw std::filesystem::filesystem_error("Cannot read the file to hash it", file,
                                                    std::error_code(errno, std::generic_category()));
        if (got == 0)
            break;
        update(buffer.data(), std::size_t(got));
        left -= std::uint64_t(got);
    }
    // Without a length, left is still above zero at end of file, so length is tested first.
    if (length && left > 0)
        throw std::filesystem::filesystem_error("The file is shorter than the part to hash", file,
                                                std::make_error_code(std::errc::io_error));
}

std::string SHA1Digest::ofFile(const std::filesystem::path& file) {
    SHA1Digest digest;
    digest.updateFromFile(file);
    return digest.finishHex();
}

}  // namespace pelko::platform
