#pragma once
// A guest disk's state written entry by entry, in the order given and with the names given, so
// that a test can make the disks no commit writes: a name given twice, a name that climbs out, an
// entry under a link, in the current format or in version 1.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform::testing {

class GuestDiskState {
public:
    // version 1 keeps one whole tree, version 2 an index and the files' bytes apart.
    explicit GuestDiskState(std::uint32_t version) : m_version(version) {}

    GuestDiskState& folder(const std::string& path, std::uint32_t mode = 0755);
    GuestDiskState& file(const std::string& path, const std::string& contents, std::uint32_t mode = 0644);
    GuestDiskState& link(const std::string& path, const std::string& target);
    // The generation the slot states (by default one past the current state's, or 1).
    GuestDiskState& generation(std::uint64_t generation);

    // Writes the entries into the disk's region and makes them its current state.
    void writeTo(const std::filesystem::path& disk) const;

private:
    struct Entry {
        char type;
        std::string path;
        std::uint32_t mode;
        std::string contents;  // a file's bytes, a link's target
    };

    std::uint32_t m_version;
    std::optional<std::uint64_t> m_generation;
    std::vector<Entry> m_entries;
};

// Writes the bytes into the disk's region as a slot of this version and generation names them,
// whatever they hold.
void writeGuestDiskSlot(const std::filesystem::path& disk, std::uint32_t version, std::uint64_t generation,
                        std::string_view bytes);

}  // namespace pelko::platform::testing
