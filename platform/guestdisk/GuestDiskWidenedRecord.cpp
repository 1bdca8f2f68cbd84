// The record is JSON: {"entries": [{"path": <path>, "device": n, "inode": n, "kind": "folder" or
// "file", "before": n, "widened": n, "born": n, "handle": "<type>:<hex>"}, ...]}, each path a string
// when it is UTF-8 and {"bytes": base64} when not; "born" (nanoseconds since the epoch) only where
// the file system tells when the entry was made, "handle" only where it gives one. An older build
// wrote no "kind" and no "handle".
#include "platform/guestdisk/GuestDiskWidenedRecord.h"

#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/virt/HostPathCoding.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t recordByteLimit = 4 << 20;
constexpr std::string_view entryIs =
    "a safe path of the guest with the entry's device, inode, kind and modes";

// The kinds an entry is recorded as; no other is widened.
constexpr std::pair<mode_t, const char*> kindNames[] = {{S_IFDIR, "folder"}, {S_IFREG, "file"}};

// The kind recorded in `item`: 0 when none is (an older build's record), nothing when it is none of
// those widened.
std::optional<mode_t> kindAt(const nlohmann::json& item) {
    const auto found = item.find("kind");
    if (found == item.end())
        return mode_t(0);
    for (const auto& [kind, name] : kindNames)
        if (*found == name)
            return kind;
    return std::nullopt;
}

// The handle recorded in `item`: empty when none is (an older build's record), nothing when it is
// not one handleOf() gives.
std::optional<std::string> handleAt(const nlohmann::json& item) {
    const auto found = item.find("handle");
    if (found == item.end())
        return std::string();
    if (!found->is_string())
        return std::nullopt;
    const std::string& handle = found->get_ref<const std::string&>();
    const auto colon = handle.find(':');
    const std::string_view type = std::string_view(handle).substr(0, colon);
    const std::string_view bytes =
        colon == std::string::npos ? std::string_view() : std::string_view(handle).substr(colon + 1);
    const auto digitsOnly = [](std::string_view text, std::string_view digits) {
        return text.find_first_not_of(digits) == std::string_view::npos;
    };
    if (type.empty() || type.size() > 10 || !digitsOnly(type, "0123456789") ||
        bytes.empty() || bytes.size() % 2 != 0 || bytes.size() > 2 * MAX_HANDLE_SZ ||
        !digitsOnly(bytes, "0123456789abcdef"))
        return std::nullopt;
    return handle;
}

// A damaged entry, by its number and, where it is text, its path.
std::string damagedEntry(std::size_t number, const nlohmann::json& item) {
    std::string named = "its entry " + std::to_string(number);
    if (item.is_object() && item.contains("path") && item["path"].is_string())
        named += " ('" + item["path"].get<std::string>() + "')";
    return named + " is not " + std::string(entryIs) + ".";
}

GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "widened", recordByteLimit);
}

}  // namespace

fs::path guestDiskWidenedRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

std::optional<std::vector<GuestDiskWidenedEntry>> readGuestDiskWidened(const fs::path& disk,
                                                                       std::string* problem,
                                                                       std::vector<std::string>* damaged) {
    std::function<void(std::size_t, const nlohmann::json&)> skipped;
    if (damaged)
        skipped = [damaged](std::size_t number, const nlohmann::json& item) {
            damaged->push_back(damagedEntry(number, item));
        };
    return GuestDiskRecord::entriesIn<GuestDiskWidenedEntry>(
        recordOf(disk).read(), guestDiskWidenedLimit, problem, entryIs,
        [](const nlohmann::json& item) -> std::optional<GuestDiskWidenedEntry> {
            const auto number = [&](const char* key, std::uint64_t largest) {
                return GuestDiskRecord::numberAt(item, key, largest);
            };
            const auto path = GuestDiskRecord::guestPathAt(item, "path");
            const auto device = number("device", std::numeric_limits<dev_t>::max());
            const auto inode = number("inode", std::numeric_limits<ino_t>::max());
            const auto before = number("before", 07777);
            const auto widened = number("widened", 07777);
            // Written only where the file system tells it.
            const auto born = item.contains("born")
                                  ? number("born", std::numeric_limits<std::uint64_t>::max())
                                  : std::optional<std::uint64_t>(0);
            const auto kind = kindAt(item);
            auto handle = handleAt(item);
            if (!path || !device || !inode || !before || !widened || !born || !kind || !handle)
                return std::nullopt;
            return GuestDiskWidenedEntry{*path,
                                         {dev_t(*device), ino_t(*inode), mode_t(*before), mode_t(*widened),
                                          *born, *kind, std::move(*handle)}};
        },
        skipped);
}

int writeGuestDiskWidened(const fs::path& disk, const std::vector<GuestDiskWidenedEntry>& entries) {
    const GuestDiskRecord record = recordOf(disk);
    if (entries.empty())
        return record.remove();
    if (entries.size() > guestDiskWidenedLimit)
        return EFBIG;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json item{{"path", encodeHostPath(entry.path)},
                            {"device", std::uint64_t(entry.mode.device)},
                            {"inode", std::uint64_t(entry.mode.inode)},
                            {"before", std::uint64_t(entry.mode.before)},
                            {"widened", std::uint64_t(entry.mode.widened)}};
        if (entry.mode.born != 0)
            item["born"] = entry.mode.born;
        if (!entry.mode.handle.empty())
            item["handle"] = entry.mode.handle;
        for (const auto& [kind, name] : kindNames)
            if (entry.mode.kind == kind)
                item["kind"] = name;
        list.push_back(std::move(item));
    }
    return record.write({{"entries", list}});
}

}  // namespace pelko::platform
