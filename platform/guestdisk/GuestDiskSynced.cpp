// The record is JSON: {"workingCopy": {"device": n, "inode": n, "bornSeconds": n,
// "bornNanoseconds": n}, "states": [{"generation": n, "index": "<SHA-256 in hex>"}, ...]}.
#include "platform/guestdisk/GuestDiskSynced.h"

#include "platform/guestdisk/GuestDiskRecord.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Room for the states kept, many times over; anything larger is not a record of this kind.
constexpr std::size_t recordByteLimit = 4096;

std::string hexOf(const GuestDiskDigest& digest) {
    std::string hex;
    for (const unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        hex += pair;
    }
    return hex;
}

std::optional<GuestDiskDigest> digestOfHex(const std::string& hex) {
    GuestDiskDigest digest{};
    if (hex.size() != 2 * digest.size())
        return std::nullopt;
    const auto nibble = [](char c) -> int {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

bool isCount(const nlohmann::json& object, const char* key) {
    return object.contains(key) && object.at(key).is_number_unsigned();
}

GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "synced", recordByteLimit);
}

}  // namespace

fs::path guestDiskSyncedRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

std::optional<GuestDiskWorkingCopyIdentity> guestDiskWorkingCopyIdentity(const OpenFolder& folder) {
    struct statx status {};
    if (::statx(folder.descriptor(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0)
        return std::nullopt;
    GuestDiskWorkingCopyIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    if (status.stx_mask & STATX_BTIME) {
        identity.bornSeconds = status.stx_btime.tv_sec;
        identity.bornNanoseconds = status.stx_btime.tv_nsec;
    }
    return identity;
}

std::optional<GuestDiskSynced> readGuestDiskSynced(const fs::path& disk) {
    const GuestDiskRecord::Contents contents = recordOf(disk).read();
    if (contents.state != GuestDiskRecord::Contents::State::read)
        return std::nullopt;
    const nlohmann::json& json = contents.value;
    if (!json.is_object() || !json.contains("workingCopy") || !json.contains("states"))
        return std::nullopt;
    const auto& folder = json.at("workingCopy");
    const auto& states = json.at("states");
    if (!folder.is_object() || !isCount(folder, "device") || !isCount(folder, "inode") ||
        !folder.contains("bornSeconds") || !folder.at("bornSeconds").is_number_integer() ||
        !isCount(folder, "bornNanoseconds") || !states.is_array() || states.size() > guestDiskSyncedStates)
        return std::nullopt;
    GuestDiskSynced synced;
    synced.workingCopy = {folder.at("device").get<std::uint64_t>(), folder.at("inode").get<std::uint64_t>(),
                          folder.at("bornSeconds").get<std::int64_t>(),
                          std::uint32_t(folder.at("bornNanoseconds").get<std::uint64_t>())};
    for (const auto& state : states) {
        if (!state.is_object() || !isCount(state, "generation") || !state.contains("index") ||
            !state.at("index").is_string())
            return std::nullopt;
        const auto index = digestOfHex(state.at("index").get<std::string>());
        if (!index)
            return std::nullopt;
        synced.states.push_back({state.at("generation").get<std::uint64_t>(), *index});
    }
    return synced;
}

int writeGuestDiskSynced(const fs::path& disk, const GuestDiskSynced& synced) {
    if (synced.states.size() > guestDiskSyncedStates)
        return EFBIG;
    nlohmann::json states = nlohmann::json::array();
    for (const GuestDiskSyncedState& state : synced.states)
        states.push_back({{"generation", state.generation}, {"index", hexOf(state.index)}});
    return recordOf(disk).write({{"workingCopy",
                                  {{"device", synced.workingCopy.device},
                                   {"inode", synced.workingCopy.inode},
                                   {"bornSeconds", synced.workingCopy.bornSeconds},
                                   {"bornNanoseconds", synced.workingCopy.bornNanoseconds}}},
                                 {"states", states}});
}

int dropGuestDiskSynced(const fs::path& disk) {
    return recordOf(disk).remove();
}

}  // namespace pelko::platform
