// The record is JSON: {"workingCopy": {"device": n, "inode": n, "bornSeconds": n,
// "bornNanoseconds": n, "token": "<hex>"}, "states": [{"generation": n, "index": "<SHA-256 in
// hex>"}, ...]}; "token" only where the folder has no birth time (and none in notes of earlier
// builds).
#include "platform/guestdisk/GuestDiskSynced.h"

#include "platform/guestdisk/GuestDiskRecord.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Room for the states kept, many times over; anything larger is not a record of this kind.
constexpr std::size_t recordByteLimit = 4096;

// The working copy's token, on the folder itself: the guest sees its folder's entries, never the
// folder's own attributes, so no guest program can copy or change it.
constexpr char tokenAttribute[] = "user.pelkovm.workingCopy";
constexpr std::size_t tokenBytes = 16;

template <typename Bytes>
std::string hexOf(const Bytes& digest) {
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

namespace {

// The token the folder carries: empty when it has none, or one not of our making.
std::string tokenOf(int folder) {
    char value[2 * tokenBytes + 1];
    const ssize_t length = ::fgetxattr(folder, tokenAttribute, value, sizeof value);
    if (length != ssize_t(2 * tokenBytes))
        return {};
    const std::string token(value, std::size_t(length));
    return token.find_first_not_of("0123456789abcdef") == std::string::npos ? token : std::string();
}

// Gives the folder a token of its own when it has none; empty where it cannot carry one.
std::string markedToken(int folder) {
    if (std::string token = tokenOf(folder); !token.empty())
        return token;
    std::array<unsigned char, tokenBytes> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        return {};
    const std::string token = hexOf(bytes);
    if (::fsetxattr(folder, tokenAttribute, token.data(), token.size(), 0) != 0)
        return {};
    return token;
}

}  // namespace

bool isNotedWorkingCopy(const GuestDiskWorkingCopyIdentity& noted,
                        const GuestDiskWorkingCopyIdentity& found) {
    if (noted.device != found.device || noted.inode != found.inode)
        return false;
    if (found.born())
        return noted.bornSeconds == found.bornSeconds && noted.bornNanoseconds == found.bornNanoseconds;
    return !noted.born() && !noted.token.empty() && noted.token == found.token;
}

std::optional<GuestDiskWorkingCopyIdentity> guestDiskWorkingCopyIdentity(const OpenFolder& folder,
                                                                         bool birthTime, bool mark) {
    struct statx status {};
    if (::statx(folder.descriptor(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0)
        return std::nullopt;
    GuestDiskWorkingCopyIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    if (birthTime && (status.stx_mask & STATX_BTIME)) {
        identity.bornSeconds = status.stx_btime.tv_sec;
        identity.bornNanoseconds = status.stx_btime.tv_nsec;
    }
    if (!identity.born())
        identity.token = mark ? markedToken(folder.descriptor()) : tokenOf(folder.descriptor());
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
    if (folder.contains("token") && !folder.at("token").is_string())
        return std::nullopt;
    GuestDiskSynced synced;
    synced.workingCopy = {folder.at("device").get<std::uint64_t>(), folder.at("inode").get<std::uint64_t>(),
                          folder.at("bornSeconds").get<std::int64_t>(),
                          std::uint32_t(folder.at("bornNanoseconds").get<std::uint64_t>()),
                          folder.value("token", std::string())};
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
    nlohmann::json folder = {{"device", synced.workingCopy.device},
                             {"inode", synced.workingCopy.inode},
                             {"bornSeconds", synced.workingCopy.bornSeconds},
                             {"bornNanoseconds", synced.workingCopy.bornNanoseconds}};
    if (!synced.workingCopy.token.empty())
        folder["token"] = synced.workingCopy.token;
    return recordOf(disk).write({{"workingCopy", folder}, {"states", states}});
}

int dropGuestDiskSynced(const fs::path& disk) {
    return recordOf(disk).remove();
}

}  // namespace pelko::platform
