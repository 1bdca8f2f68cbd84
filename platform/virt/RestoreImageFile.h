#pragma once
// The restore image file of the simulated machine (our ".ipsw"). Integers are
// unsigned and big-endian; B is the build's length, H the hardware model's.
//
//   offset      size  field
//   0           8     magic "PKVMIPSW"
//   8           4     format version, 1
//   12          2     OS major version
//   14          2     OS minor version
//   16          2     OS patch version
//   18          2     B, 1 to 255
//   20          B     build version, UTF-8
//   20+B        4     minimum supported CPU count, at least 1
//   24+B        8     minimum supported memory size in bytes
//   32+B        2     H
//   34+B        H     hardware model data representation (see MacHardwareModel)
//   34+B+H      8     P, the payload's size, at least bootBlockSize
//   42+B+H      P     payload
//
// The file ends with the payload: a shorter file is truncated, a longer one damaged.
// The payload is the installed system's disk image. It starts with a boot block of
// bootBlockSize bytes: the magic "PKVMBOOT", the OS major, minor and patch versions
// (2 bytes each), B (2 bytes) and the build, zero-filled to the end of the block;
// the rest is a fixed pseudo-random pattern, so that a copied disk can be checked.
// A disk whose first bytes are not a boot block holds no installed system. The disk's second half
// keeps the guest's files, in the format described in GuestDiskStore.h.

#include "platform/virt/RestoreImageSpec.h"

#include <filesystem>

namespace pelko::platform {

class RestoreImageFile {
public:
    static constexpr std::uint32_t formatVersion = 1;
    static constexpr std::uint64_t bootBlockSize = 4096;

    // Reads and checks the header and the file's length; the payload is not read.
    // Throws VirtError: restoreImageLoadFailed when the file cannot be read,
    // invalidRestoreImage when it is not a restore image of ours or not whole.
    static RestoreImageFile read(const std::filesystem::path& url);

    // Writes a complete image atomically (nothing at the path until it is whole).
    // Throws VirtError for a spec that cannot be written, or when writing fails.
    static void write(const std::filesystem::path& url, const RestoreImageSpec& spec);

    const RestoreImageSpec& spec() const { return m_spec; }
    // Where the payload starts in the file.
    std::uint64_t payloadOffset() const { return m_payloadOffset; }

private:
    RestoreImageFile(RestoreImageSpec spec, std::uint64_t payloadOffset)
        : m_spec(std::move(spec)), m_payloadOffset(payloadOffset) {}
    RestoreImageSpec m_spec;
    std::uint64_t m_payloadOffset;
};

}  // namespace pelko::platform
