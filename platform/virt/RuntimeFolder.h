#pragma once
// The private folder of one running guest and the loopback address it owns: the guest's sockets
// live in the folder, its programs listen on the address. Both belong to the holder until it is
// destroyed; an address is reserved for the whole host, so no other machine of any user or
// session gets it meanwhile.

#include "platform/files/UniqueFd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelko::platform {

class RuntimeFolder {
public:
    // The longest socket file name the guest makes ("vsock-<port>.sock" for any 32-bit port).
    static constexpr std::size_t longestSocketName = 21;
    // sun_path holds 108 bytes, one of them the terminating zero.
    static constexpr std::size_t longestSocketPath = 107;

    // Where the runtime folders live: "$XDG_RUNTIME_DIR/pelkovm", or "/tmp/pelkovm-<uid>" when
    // that is unset, relative, or too long for the socket paths inside. Made private (0700) when
    // missing; throws VirtError when it exists but is not a folder of this user closed to others.
    static std::filesystem::path baseFolder();

    // Reserves the address for the whole host: an abstract Unix socket named after it, bound by
    // the returned descriptor, which the kernel releases when its last holder closes it or ends.
    // Nothing when another holder (any user, any process) has it.
    static std::optional<UniqueFd> reserveAddress(const std::string& address);

    // Claims the first free address 127.77.x.y and makes its folder (0700), replacing whatever a
    // crashed holder left there. Throws VirtError when no address is free or the folder fails.
    static std::unique_ptr<RuntimeFolder> claim();

    // Removes the folder with everything in it, then gives the address back.
    ~RuntimeFolder();
    // Removes a runtime folder with everything in it, also while another process (the guest's
    // keeper, the host) removes it at the same time.
    static void remove(const std::filesystem::path& folder);
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    const std::string& address() const { return m_address; }
    std::filesystem::path socketPath(const std::string& name) const { return m_path / name; }
    // Handed to the guest, which keeps the address until it has tidied up after itself.
    int reservation() const { return m_reservation.get(); }

private:
    RuntimeFolder(std::filesystem::path path, std::string address, UniqueFd reservation)
        : m_path(std::move(path)), m_address(std::move(address)), m_reservation(std::move(reservation)) {}

    std::filesystem::path m_path;
    std::string m_address;
    // Released after the folder is gone, so the next claimer never finds it half removed.
    UniqueFd m_reservation;
};

}  // namespace pelko::platform
