// The record is JSON: {"device": n, "inode": n, "generation": n, "index": "<SHA-256 in hex>"}.
#include "platform/guestdisk/GuestDiskSettled.h"

#include "platform/guestdisk/GuestDiskRecord.h"

#include <QByteArray>

#include <sys/stat.h>

#include <cstring>
#include <optional>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t recordByteLimit = 1024;

GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "settled", recordByteLimit);
}

std::string hexOf(const GuestDiskDigest& digest) {
    return QByteArray(reinterpret_cast<const char*>(digest.data()), qsizetype(digest.size()))
        .toHex()
        .toStdString();
}

}  // namespace

std::optional<GuestDiskSettled> guestDiskSettledAs(const OpenFolder& folder, const GuestDiskSlot& current) {
    struct stat status {};
    if (::fstat(folder.descriptor(), &status) != 0)
        return std::nullopt;
    return GuestDiskSettled{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino), current.generation,
                            current.digest};
}

std::optional<GuestDiskSettled> readGuestDiskSettled(const fs::path& disk) {
    const GuestDiskRecord::Contents contents = recordOf(disk).read();
    if (contents.state != GuestDiskRecord::Contents::State::read || !contents.value.is_object())
        return std::nullopt;
    const nlohmann::json& value = contents.value;
    const auto device = GuestDiskRecord::numberAt(value, "device", UINT64_MAX);
    const auto inode = GuestDiskRecord::numberAt(value, "inode", UINT64_MAX);
    const auto generation = GuestDiskRecord::numberAt(value, "generation", UINT64_MAX);
    if (!device || !inode || !generation || !value.contains("index") || !value.at("index").is_string())
        return std::nullopt;
    const std::string hex = value.at("index").get<std::string>();
    const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(hex));
    GuestDiskSettled settled{*device, *inode, *generation, {}};
    // fromHex passes over what is no hex digit: only what it reads back alike is taken.
    if (std::size_t(bytes.size()) != settled.index.size())
        return std::nullopt;
    std::memcpy(settled.index.data(), bytes.data(), settled.index.size());
    if (hexOf(settled.index) != hex)
        return std::nullopt;
    return settled;
}

fs::path guestDiskSettledRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

int writeGuestDiskSettled(const fs::path& disk, const GuestDiskSettled& settled) {
    return recordOf(disk).write({{"device", settled.device},
                                 {"inode", settled.inode},
                                 {"generation", settled.generation},
                                 {"index", hexOf(settled.index)}});
}

int dropGuestDiskSettled(const fs::path& disk) {
    return recordOf(disk).remove();
}

}  // namespace pelko::platform
