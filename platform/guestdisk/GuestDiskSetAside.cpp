// The record of the working copies set aside, the sentence that tells the last start's, and the
// folders a bundle still holds.
//
// The record is JSON: {"entries": [{"folder": <name>, "reason": "uncleared", "untold" or
// "other-state", "lastStart": true}, ...]}, oldest first, each name a string when it is UTF-8 and
// {"bytes": base64} when not; "lastStart" only on a folder the last start set aside. An earlier
// build wrote one folder, the last start's, as {"folder": <name>, "reason": "untold"}, with no
// reason for one it could not clear.
#include "platform/guestdisk/GuestDiskSetAside.h"

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/guestdisk/GuestDiskWorkingFolder.h"
#include "platform/virt/HostPathCoding.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Room for the most entries, each a folder's name of up to 255 bytes in base64.
constexpr std::size_t entryLimit = 64;
constexpr std::size_t recordByteLimit = 64 << 10;
constexpr std::string_view entryIs = "a set-aside working copy of this disk";

struct Reason {
    GuestDiskSetAsideReason reason;
    // The record's word for it.
    const char* word;
    // What a start says of it, before where the folder is now.
    const char* sentence;
    // In a few words.
    const char* cause;
};
constexpr Reason reasons[] = {
    {GuestDiskSetAsideReason::uncleared, "uncleared", "The guest's working copy could not be cleared",
     "it could not be cleared"},
    {GuestDiskSetAsideReason::untold, "untold",
     "The record of the state the guest's working copy comes from is missing, damaged or of another time, "
     "and the working copy carries no mark of the guest's own",
     "nothing told it the guest's"},
    {GuestDiskSetAsideReason::otherState, "other-state",
     "The guest's working copy comes from another state than the disk's, and holds what the disk does not",
     "it came from another state than the disk's"},
};

const Reason& reasonOf(GuestDiskSetAsideReason reason) {
    return *std::find_if(std::begin(reasons), std::end(reasons),
                         [&](const Reason& known) { return known.reason == reason; });
}

struct Entry {
    std::string name;
    GuestDiskSetAsideReason reason = GuestDiskSetAsideReason::uncleared;
    bool lastStart = false;
};

GuestDiskRecord recordOf(const fs::path& disk) {
    return GuestDiskRecord(disk, "set-aside", recordByteLimit);
}

// Whether `name` is one a start gives a working copy of this disk it sets aside: beside the disk,
// the working folder's name and more. The record may come from someone else.
bool namesSetAside(const fs::path& disk, const std::string& name) {
    const std::string prefix = guestDiskWorkingFolder(disk).filename().string() + ".set-aside-";
    return name.size() > prefix.size() && name.starts_with(prefix) && name.find('/') == std::string::npos;
}

// Whether the entry `name` of the disk's folder is a folder itself, never a link to one.
bool standsAsFolder(const fs::path& disk, const std::string& name) {
    struct stat status {};
    return ::lstat((disk.parent_path() / name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<Entry> entryOf(const fs::path& disk, const nlohmann::json& item) {
    const auto folder = item.find("folder");
    const auto name = folder == item.end() ? std::nullopt : decodeHostPath(*folder);
    if (!name || !namesSetAside(disk, name->native()))
        return std::nullopt;
    Entry entry{name->native()};
    if (const auto word = item.find("reason"); word != item.end()) {
        const auto known = std::find_if(std::begin(reasons), std::end(reasons),
                                        [&](const Reason& reason) { return *word == reason.word; });
        if (known == std::end(reasons))
            return std::nullopt;
        entry.reason = known->reason;
    }
    if (const auto last = item.find("lastStart"); last != item.end()) {
        if (!last->is_boolean())
            return std::nullopt;
        entry.lastStart = last->get<bool>();
    }
    return entry;
}

// The entries of the record, but those that are none (counted in `damaged`); nothing, with why in
// `problem`, when it tells nothing sure.
std::optional<std::vector<Entry>> readEntries(const fs::path& disk, std::string* problem,
                                              std::size_t* damaged = nullptr) {
    GuestDiskRecord::Contents contents = recordOf(disk).read();
    // An earlier build's record names the last start's folder alone.
    if (contents.state == GuestDiskRecord::Contents::State::read && contents.value.is_object() &&
        !contents.value.contains("entries")) {
        nlohmann::json item = contents.value;
        item["lastStart"] = true;
        contents.value = {{"entries", nlohmann::json::array({item})}};
    }
    return GuestDiskRecord::entriesIn<Entry>(
        contents, entryLimit, problem, entryIs, [&](const nlohmann::json& item) { return entryOf(disk, item); },
        [&](std::size_t, const nlohmann::json&) {
            if (damaged)
                ++*damaged;
        });
}

}  // namespace

fs::path guestDiskSetAsideRecord(const fs::path& disk) {
    return recordOf(disk).path();
}

int writeGuestDiskSetAside(const fs::path& disk, const std::optional<std::string>& name,
                           GuestDiskSetAsideReason reason) {
    std::size_t damaged = 0;
    auto entries = readEntries(disk, nullptr, &damaged);
    // What cannot be read is left for a look at the machine to name, until there is more to say.
    if (!entries && !name)
        return 0;
    if (!entries)
        entries.emplace();
    bool changed = damaged != 0 || name;
    changed |= std::erase_if(*entries, [&](const Entry& entry) { return !standsAsFolder(disk, entry.name); }) != 0;
    for (Entry& entry : *entries) {
        changed |= entry.lastStart;
        entry.lastStart = false;
    }
    if (name) {
        std::erase_if(*entries, [&](const Entry& entry) { return entry.name == *name; });
        entries->push_back({*name, reason, true});
        if (entries->size() > entryLimit)
            entries->erase(entries->begin(), entries->end() - entryLimit);
    }
    if (!changed)
        return 0;
    const GuestDiskRecord record = recordOf(disk);
    if (entries->empty())
        return record.remove();
    nlohmann::json list = nlohmann::json::array();
    for (const Entry& entry : *entries) {
        nlohmann::json item = {{"folder", encodeHostPath(entry.name)}, {"reason", reasonOf(entry.reason).word}};
        if (entry.lastStart)
            item["lastStart"] = true;
        list.push_back(std::move(item));
    }
    return record.write({{"entries", list}});
}

std::optional<std::string> guestDiskSetAsideSentence(const fs::path& disk) {
    const auto entries = readEntries(disk, nullptr);
    if (!entries)
        return std::nullopt;
    const auto last = std::find_if(entries->rbegin(), entries->rend(), [&](const Entry& entry) {
        return entry.lastStart && standsAsFolder(disk, entry.name);
    });
    if (last == entries->rend())
        return std::nullopt;
    return std::string(reasonOf(last->reason).sentence) + ", so it is set aside as '" +
           (disk.parent_path() / last->name).string() +
           "' and a new one is made from the disk image; what the disk did not hold stays there.";
}

std::vector<GuestDiskSetAsideFolder> guestDiskSetAsides(const fs::path& disk, std::string* problem) {
    std::string unread;
    std::size_t damaged = 0;
    const auto entries = readEntries(disk, &unread, &damaged);
    if (problem && !entries)
        *problem = "cannot be read: " + unread;
    else if (problem && damaged != 0)
        *problem = "is damaged: " + std::to_string(damaged) +
                   (damaged == 1 ? " entry is not " : " entries are not ") + std::string(entryIs) + ".";
    std::vector<GuestDiskSetAsideFolder> folders;
    const auto folder = OpenFolder::open(disk.parent_path());
    if (!folder)
        return folders;
    std::vector<std::string> names = folder->names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!namesSetAside(disk, name))
            continue;
        if (const auto status = folder->entryStatus(name); !status || !S_ISDIR(status->st_mode))
            continue;
        std::optional<GuestDiskSetAsideReason> reason;
        if (entries)
            if (const auto known = std::find_if(entries->begin(), entries->end(),
                                                [&](const Entry& entry) { return entry.name == name; });
                known != entries->end())
                reason = known->reason;
        folders.push_back({disk.parent_path() / name, reason});
    }
    return folders;
}

std::string_view guestDiskSetAsideCause(GuestDiskSetAsideReason reason) {
    return reasonOf(reason).cause;
}

}  // namespace pelko::platform
