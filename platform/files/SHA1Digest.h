#pragma once
// SHA-1 (FIPS 180-4) through OpenSSL's EVP interface, fed piece by piece so that a restore image
// of many gigabytes is hashed in constant memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelko::platform {

class SHA1Digest {
public:
    SHA1Digest();
    ~SHA1Digest();
    SHA1Digest(SHA1Digest&&) noexcept;
    SHA1Digest& operator=(SHA1Digest&&) noexcept;
    // A copy goes on from the state of the original, independently of it.
    SHA1Digest(const SHA1Digest& other);
    SHA1Digest& operator=(const SHA1Digest& other);

    void update(const void* data, std::size_t size);
    // The digest as 40 lower-case hexadecimal digits; the digest starts over afterwards.
    std::string finishHex();

    // Feeds the first `length` bytes of the file (all of it when none) in reads of 4 MiB. Throws
    // std::filesystem::filesystem_error when it can't be opened or read, or is shorter.
    void updateFromFile(const std::filesystem::path& file,
                        std::optional<std::uint64_t> length = std::nullopt);
    // The whole file's digest as 40 lower-case hexadecimal digits.
    static std::string ofFile(const std::filesystem::path& file);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

}  // namespace pelko::platform
