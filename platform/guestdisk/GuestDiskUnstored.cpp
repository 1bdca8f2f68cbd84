// The record is JSON: {"entries": [{"path": <path>, "reason": "<reason>"}, ...]}, each path a
// string when it is UTF-8 and {"bytes": base64} when not, as host paths go to the guest.
#include "platform/guestdisk/GuestDiskUnstored.h"

#include "platform/files/SlashPath.h"
#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/guestdisk/GuestDiskWorkingFolder.h"
#include "platform/text/TerminalText.h"
#include "platform/text/UTF8Boundary.h"
#include "platform/virt/HostPathCoding.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t namesTold = 3;
// How much of each end of a long name the sentence keeps: a path as long as the disk refuses would
// make it a page.
constexpr std::size_t nameEndTold = 60;

constexpr std::array<std::pair<GuestDiskUnstoredReason, const char*>, 9> reasonNames{{
    {GuestDiskUnstoredReason::pathTooLong, "pathTooLong"},
    {GuestDiskUnstoredReason::targetTooLong, "targetTooLong"},
    {GuestDiskUnstoredReason::tooMany, "tooMany"},
    {GuestDiskUnstoredReason::noMoreChanges, "noMoreChanges"},
    {GuestDiskUnstoredReason::diskFull, "diskFull"},
    {GuestDiskUnstoredReason::notWritten, "notWritten"},
    {GuestDiskUnstoredReason::notRead, "notRead"},
    {GuestDiskUnstoredReason::notStorable, "notStorable"},
    {GuestDiskUnstoredReason::unknown, "unknown"},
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
        case GuestDiskUnstoredReason::notRead:
            return "they could not be read";
        case GuestDiskUnstoredReason::notStorable:
            return "they are neither files, folders nor links";
        case GuestDiskUnstoredReason::unknown:
            return "a reason this version does not know";
    }
    return "";
}

// The name, its middle given way to "…" when it is long; never cut inside a UTF-8 character.
std::string shortened(const std::string& name) {
    if (name.size() <= 2 * nameEndTold + 3)
        return name;
    return name.substr(0, utf8BoundaryAtOrBefore(name, nameEndTold)) + "\u2026" +
           name.substr(utf8BoundaryAtOrBefore(name, name.size() - nameEndTold));
}

// Entries that hold others' paths take them in: each path is kept with everything under it.
std::vector<GuestDiskUnstoredEntry> outermost(std::vector<GuestDiskUnstoredEntry> entries) {
    // Ordered folder by folder, what a folder holds follows it before any other name: byte order
    // puts "a.txt" between "a" and "a/x".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return ByFolders()(a.path, b.path); });
    std::vector<GuestDiskUnstoredEntry> kept;
    for (auto& entry : entries) {
        if (!kept.empty() && isAtOrUnder(entry.path, kept.back().path))
            continue;
        kept.push_back(std::move(entry));
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return kept;
}

GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "unstored", guestDiskUnstoredByteLimit);
}

nlohmann::json itemOf(const GuestDiskUnstoredEntry& entry) {
    const auto reason = std::find_if(reasonNames.begin(), reasonNames.end(),
                                     [&](const auto& known) { return known.first == entry.reason; });
    return {{"path", encodeHostPath(entry.path)}, {"reason", reason->second}};
}

// The first `parts` parts of the path.
std::string cutTo(const std::string& path, std::size_t parts) {
    std::size_t slash = 0;
    for (std::size_t part = 0; part < parts; ++part, ++slash) {
        slash = path.find('/', slash);
        if (slash == std::string::npos)
            return path;
    }
    return path.substr(0, slash - 1);
}

// The entries as a record holds them: as they are when they fit its limits, counted and measured
// as written, else each cut to the most parts of its path at which all of them fit (the folders
// that hold them keep the same files). Nothing when not even the top folders fit.
std::optional<std::vector<GuestDiskUnstoredEntry>> fitted(std::vector<GuestDiskUnstoredEntry> entries) {
    const std::size_t envelope = GuestDiskRecord::bytesOf({{"entries", nlohmann::json::array()}}).size();
    const auto cut = [&](std::size_t parts) {
        std::vector<GuestDiskUnstoredEntry> cutEntries;
        cutEntries.reserve(entries.size());
        for (const auto& entry : entries)
            cutEntries.push_back({cutTo(entry.path, parts), entry.reason});
        return outermost(std::move(cutEntries));
    };
    const auto fits = [&](const std::vector<GuestDiskUnstoredEntry>& candidate) {
        if (candidate.size() > guestDiskUnstoredLimit)
            return false;
        // Items of a list are written one after another with a comma between.
        std::size_t bytes = envelope + (candidate.empty() ? 0 : candidate.size() - 1);
        for (const auto& entry : candidate) {
            bytes += itemOf(entry).dump().size();
            if (bytes > guestDiskUnstoredByteLimit)
                return false;
        }
        return true;
    };
    entries = outermost(std::move(entries));
    if (fits(entries))
        return entries;
    std::size_t deepest = 1;
    for (const auto& entry : entries)
        deepest = std::max<std::size_t>(deepest, std::count(entry.path.begin(), entry.path.end(), '/') + 1);
    // Fewer parts never take more room: the most parts that fit lie between these two.
    std::size_t fitting = 0;
    std::size_t tooMany = deepest;
    while (tooMany - fitting > 1) {
        const std::size_t parts = fitting + (tooMany - fitting) / 2;
        (fits(cut(parts)) ? fitting : tooMany) = parts;
    }
    if (fitting == 0)
        return std::nullopt;
    return cut(fitting);
}

}  // namespace

fs::path guestDiskUnstoredRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

namespace {

std::optional<std::vector<GuestDiskUnstoredEntry>> entriesOf(const GuestDiskRecord::Contents& contents,
                                                             std::string* problem) {
    auto entries = GuestDiskRecord::entriesIn<GuestDiskUnstoredEntry>(
        contents, guestDiskUnstoredLimit, problem, "a safe path of the guest with a reason",
        [](const nlohmann::json& item) -> std::optional<GuestDiskUnstoredEntry> {
            const auto path = GuestDiskRecord::guestPathAt(item, "path");
            const auto reason = item.find("reason");
            if (!path || reason == item.end() || !reason->is_string())
                return std::nullopt;
            // A reason of a later version keeps its entry all the same: refusing the record would
            // leave a start and a commit knowing nothing of what was left out.
            const auto known = std::find_if(reasonNames.begin(), reasonNames.end(), [&](const auto& name) {
                return reason->get_ref<const std::string&>() == name.second;
            });
            return GuestDiskUnstoredEntry{
                *path, known == reasonNames.end() ? GuestDiskUnstoredReason::unknown : known->first};
        });
    if (!entries)
        return std::nullopt;
    return outermost(std::move(*entries));
}

}  // namespace

std::optional<std::vector<GuestDiskUnstoredEntry>> readGuestDiskUnstored(const fs::path& disk,
                                                                         std::string* problem) {
    // A guest's writer reads the same record at every commit, and a record of many entries takes
    // far longer to decode than a commit of one file: the last one decoded is kept with its bytes,
    // and taken again while the record holds the very same bytes.
    struct Decoded {
        fs::path disk;
        std::string bytes;
        std::vector<GuestDiskUnstoredEntry> entries;
    };
    static std::mutex lastMutex;
    static std::optional<Decoded> last;
    GuestDiskRecord::Bytes read = recordOf(disk).readBytes();
    if (read.contents.state != GuestDiskRecord::Contents::State::read)
        return entriesOf(read.contents, problem);
    {
        std::lock_guard lock(lastMutex);
        if (last && last->disk == disk && last->bytes == read.bytes)
            return last->entries;
    }
    std::string bytes = read.bytes;
    auto entries = entriesOf(GuestDiskRecord::parsed(std::move(read)), problem);
    if (entries) {
        std::lock_guard lock(lastMutex);
        last = Decoded{disk, std::move(bytes), *entries};
    }
    return entries;
}

std::optional<std::vector<GuestDiskUnstoredEntry>> readGuestDiskUnstoredOrTell(const fs::path& disk,
                                                                               std::string_view withoutIt) {
    std::string problem;
    auto recorded = readGuestDiskUnstored(disk, &problem);
    if (!recorded)
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The record '" + guestDiskUnstoredRecord(disk).string() + "' of what the disk image '" +
            disk.string() + "' left out cannot be read: " + problem + " " + std::string(withoutIt)));
    return recorded;
}

int writeGuestDiskUnstored(const fs::path& disk, std::vector<GuestDiskUnstoredEntry> entries) {
    const GuestDiskRecord record = recordOf(disk);
    if (entries.empty())
        return record.remove();
    const auto kept = fitted(std::move(entries));
    nlohmann::json list = nlohmann::json::array();
    if (kept)
        for (const auto& entry : *kept)
            list.push_back(itemOf(entry));
    const int error = kept ? record.write({{"entries", list}}) : EFBIG;
    // A record that says less than there is would have a start remove what it leaves out: an empty
    // one says that what is left out is not known.
    if (error != 0)
        record.writeUnwritten();
    return error;
}

std::optional<std::string> guestDiskUnstoredSentence(const fs::path& disk) {
    // Names keep their bytes: whoever shows the sentence escapes it once, as it does any text.
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    const std::string workingCopy = quoted(guestDiskWorkingFolder(disk).string());
    GuestDiskRecord::Contents contents;
    std::optional<std::vector<GuestDiskUnstoredEntry>> entries;
    try {
        contents = recordOf(disk).read();
        entries = entriesOf(contents, nullptr);
    } catch (...) {
    }
    if (!entries)
        return "Some of the guest's files may not be stored in the disk image " + quoted(disk.string()) +
               ": the record of what it left out " +
               (contents.state == GuestDiskRecord::Contents::State::unwritten ? "could not be written"
                                                                              : "cannot be read") +
               ", and they stay in " + workingCopy + ".";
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
