// The record is JSON: {"entries": [{"path": <path>, "reason": "<reason>"}, ...]}, each path a
// string when it is UTF-8 and {"bytes": base64} when not, as host paths go to the guest.
#include "platform/guestdisk/GuestDiskUnstored.h"

#include "platform/files/FolderTreeWalk.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/RegularFileReader.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
#include "platform/virt/HostPathCoding.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Room for the most entries a record keeps, with long paths; small enough to parse at any start.
constexpr std::size_t recordByteLimit = 16 << 20;
constexpr std::size_t namesTold = 3;
// How much of each end of a long name the sentence keeps: a path as long as the disk refuses would
// make it a page.
constexpr std::size_t nameEndTold = 60;

constexpr std::array<std::pair<GuestDiskUnstoredReason, const char*>, 6> reasonNames{{
    {GuestDiskUnstoredReason::pathTooLong, "pathTooLong"},
    {GuestDiskUnstoredReason::targetTooLong, "targetTooLong"},
    {GuestDiskUnstoredReason::tooMany, "tooMany"},
    {GuestDiskUnstoredReason::noMoreChanges, "noMoreChanges"},
    {GuestDiskUnstoredReason::diskFull, "diskFull"},
    {GuestDiskUnstoredReason::notWritten, "notWritten"},
}};

const char* reasonText(GuestDiskUnstoredReason reason) {
    switch (reason) {
        case GuestDiskUnstoredReason::pathTooLong:
            return "paths longer than the disk keeps";
        case GuestDiskUnstoredReason::targetTooLong:
            return "links to targets longer than the disk keeps";
        case GuestDiskUnstoredReason::tooMany:
            return "the guest holds more files than the disk can list";
        case GuestDiskUnstoredReason::noMoreChanges:
            return "the disk has taken all the changes it can";
        case GuestDiskUnstoredReason::diskFull:
            return "the disk is full";
        case GuestDiskUnstoredReason::notWritten:
            return "the disk image could not be written";
    }
    return "";
}

// The name, its middle given way to "…" when it is long; never cut inside a UTF-8 character.
std::string shortened(const std::string& name) {
    if (name.size() <= 2 * nameEndTold + 3)
        return name;
    const auto characterStart = [&](std::size_t i) {
        while (i > 0 && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80)
            --i;
        return i;
    };
    return name.substr(0, characterStart(nameEndTold)) + "\u2026" +
           name.substr(characterStart(name.size() - nameEndTold));
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Entries that hold others' paths take them in: each path is kept with everything under it.
std::vector<GuestDiskUnstoredEntry> outermost(std::vector<GuestDiskUnstoredEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::vector<GuestDiskUnstoredEntry> kept;
    for (auto& entry : entries) {
        if (!kept.empty() && (entry.path == kept.back().path || (entry.path.starts_with(kept.back().path) &&
                                                                 entry.path[kept.back().path.size()] == '/')))
            continue;
        kept.push_back(std::move(entry));
    }
    return kept;
}

}  // namespace

fs::path guestDiskUnstoredRecord(const fs::path& disk) {
    return disk.parent_path() / ("." + disk.filename().string() + ".unstored");
}

std::optional<std::vector<GuestDiskUnstoredEntry>> readGuestDiskUnstored(const fs::path& disk) {
    const fs::path record = guestDiskUnstoredRecord(disk);
    std::string bytes;
    try {
        bytes = RegularFileReader::readAll(record, recordByteLimit, O_NOFOLLOW);
    } catch (const RegularFileError& error) {
        if (error.code() == std::errc::no_such_file_or_directory)
            return std::vector<GuestDiskUnstoredEntry>{};
        return std::nullopt;
    }
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object() || !json.contains("entries") || !json.at("entries").is_array() ||
        json.at("entries").size() > guestDiskUnstoredLimit)
        return std::nullopt;
    std::vector<GuestDiskUnstoredEntry> entries;
    for (const auto& item : json.at("entries")) {
        if (!item.is_object() || !item.contains("path") || !item.contains("reason") ||
            !item.at("reason").is_string())
            continue;
        const auto path = decodeHostPath(item.at("path"));
        const auto reason = std::find_if(reasonNames.begin(), reasonNames.end(), [&](const auto& name) {
            return item.at("reason").get_ref<const std::string&>() == name.second;
        });
        if (!path || reason == reasonNames.end() || !isSafeGuestPath(path->native()))
            continue;
        entries.push_back({path->native(), reason->first});
    }
    return outermost(std::move(entries));
}

int writeGuestDiskUnstored(const fs::path& disk, std::vector<GuestDiskUnstoredEntry> entries) {
    const auto folder = OpenFolder::open(disk.parent_path());
    if (!folder)
        return errno;
    const std::string name = guestDiskUnstoredRecord(disk).filename().string();
    entries = outermost(std::move(entries));
    // Too many or too long to list: the folders that hold them keep the same files. (A path's
    // bytes at most double in JSON, or grow by a third in base64.)
    const auto fits = [&] {
        std::size_t bytes = 0;
        for (const auto& entry : entries)
            bytes += 2 * entry.path.size() + 64;
        return entries.size() <= guestDiskUnstoredLimit && bytes <= recordByteLimit;
    };
    const auto nested = [&] {
        return std::any_of(entries.begin(), entries.end(),
                           [](const auto& entry) { return entry.path.find('/') != std::string::npos; });
    };
    while (!fits() && nested()) {
        for (auto& entry : entries)
            if (entry.path.find('/') != std::string::npos)
                entry.path = parentOf(entry.path);
        entries = outermost(std::move(entries));
    }
    // A folder in the record's place (no record makes one) goes as it stands, whatever it holds.
    struct stat status {};
    if (::fstatat(folder->descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode))
        if (const auto failure = FolderTreeWalk::removeEntry(folder->descriptor(), name))
            return failure->error;
    if (entries.empty())
        return ::unlinkat(folder->descriptor(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries) {
        const auto reason = std::find_if(reasonNames.begin(), reasonNames.end(),
                                         [&](const auto& known) { return known.first == entry.reason; });
        list.push_back({{"path", encodeHostPath(entry.path)}, {"reason", reason->second}});
    }
    const std::string bytes = nlohmann::json{{"entries", list}}.dump() + "\n";
    return folder->replaceFile(name, bytes);
}

std::optional<std::string> guestDiskUnstoredSentence(const fs::path& disk) {
    // Names keep their bytes: whoever shows the sentence escapes it once, as it does any text.
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    const std::string workingCopy = quoted(GuestDiskStore::workingFolder(disk).string());
    std::optional<std::vector<GuestDiskUnstoredEntry>> entries;
    try {
        entries = readGuestDiskUnstored(disk);
    } catch (...) {
    }
    if (!entries)
        return "Some of the guest's files may not be stored in the disk image " + quoted(disk.string()) +
               ": the record of what it left out cannot be read, and they stay in " + workingCopy + ".";
    if (entries->empty())
        return std::nullopt;
    std::set<GuestDiskUnstoredReason> reasons;
    for (const auto& entry : *entries)
        reasons.insert(entry.reason);
    std::string because;
    for (const GuestDiskUnstoredReason reason : reasons)
        because += (because.empty() ? "" : "; ") + std::string(reasonText(reason));
    const std::size_t count = entries->size();
    std::string names;
    for (std::size_t i = 0; i < std::min(count, namesTold); ++i)
        names += (i == 0 ? "" : i + 1 == count ? " and " : ", ") + quoted(shortened((*entries)[i].path));
    if (count > namesTold)
        names += " and " + std::to_string(count - namesTold) + " more";
    return std::to_string(count) +
           (count == 1 ? " of the guest's files or folders is not stored, with everything it holds,"
                       : " of the guest's files and folders are not stored, with everything they hold,") +
           " in the disk image " + quoted(disk.string()) + " (" + because + "): " + names + ", kept in " +
           workingCopy + ".";
}

}  // namespace pelko::platform
