#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/files/OpenFolderChain.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/guestdisk/GuestDiskWidenedPlaces.h"
#include "platform/text/TerminalText.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <set>
#include <utility>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// Entries not taken or not put back are told in the log, a few at each start.
constexpr std::size_t toldAtMost = 10;

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode));
    return text;
}

void tell(const std::string& sentence) {
    qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(sentence));
}

// The recorded widenings a commit or a watch could have made; what the record cannot tell, and
// what no commit does, is told and left out.
std::vector<GuestDiskWidenedEntry> recordedWidenings(const fs::path& disk) {
    std::string problem;
    std::vector<std::string> damaged;
    auto recorded = readGuestDiskWidened(disk, &problem, &damaged);
    if (!recorded) {
        tell("The record '" + guestDiskWidenedRecord(disk).string() +
             "' of the modes a commit opened cannot be read: " + problem +
             " The guest's files keep the modes the disk holds.");
        return {};
    }
    for (std::size_t i = 0; i < std::min(damaged.size(), toldAtMost); ++i)
        tell("The record '" + guestDiskWidenedRecord(disk).string() +
             "' of the modes a commit opened is damaged: " + damaged[i] +
             " That entry is skipped; the others are put back.");
    if (damaged.size() > toldAtMost)
        tell("The record '" + guestDiskWidenedRecord(disk).string() + "' has " +
             std::to_string(damaged.size() - toldAtMost) + " more damaged entries, skipped.");
    std::vector<GuestDiskWidenedEntry> entries;
    std::size_t ignored = 0;
    for (GuestDiskWidenedEntry& entry : *recorded) {
        if (entry.mode.isOwnerWidening()) {
            entries.push_back(std::move(entry));
        } else if (ignored++ < toldAtMost) {
            tell("The record '" + guestDiskWidenedRecord(disk).string() + "' says '" + entry.path +
                 "' was opened from mode " + octal(entry.mode.before) + " to " + octal(entry.mode.widened) +
                 ", which no commit does; it is ignored.");
        }
    }
    return entries;
}

bool isUnmet(const GuestDiskWidenedPlace& place) {
    return place.where == GuestDiskWidenedPlace::Where::notFound ||
           place.where == GuestDiskWidenedPlace::Where::unsure;
}

// What a start says of an entry it did not find, or could not tell from another (`place` says
// which, and why); `after` tells what becomes of it.
std::string unmetSentence(const fs::path& root, const GuestDiskWidenedEntry& entry,
                          const GuestDiskWidenedPlace& place, const std::string& after) {
    return "The guest's '" + (root / entry.path).string() + "', opened from mode " +
           octal(entry.mode.before) + " to " + octal(entry.mode.widened) + " for a moment, " +
           (place.where == GuestDiskWidenedPlace::Where::unsure ? "cannot be told from another entry: "
                                                                : "is not found: ") +
           place.why + " " + after;
}

// The identities of the entries found: an entry recorded under several paths (moved while it was
// held) is found at one, and is not missed at the others.
std::set<std::pair<dev_t, ino_t>> foundIdentities(const std::vector<GuestDiskWidenedEntry>& entries,
                                                  const std::vector<GuestDiskWidenedPlace>& places) {
    std::set<std::pair<dev_t, ino_t>> found;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (places[i].where == GuestDiskWidenedPlace::Where::found)
            found.insert({entries[i].mode.device, entries[i].mode.inode});
    return found;
}

// What a start that keeps the working copy says of an entry it leaves widened, and why.
void tellKeptWidened(const fs::path& disk, const fs::path& root, const std::string& path,
                     const WidenedMode& mode, const std::string& why) {
    tell("The guest's '" + (root / path).string() + "' keeps mode " + octal(mode.widened) +
         ", which it was opened to for a moment, in place of its own " + octal(mode.before) + ": " + why +
         " The record '" + guestDiskWidenedRecord(disk).string() + "' keeps it for the next start.");
}

}  // namespace

bool takeGuestDiskWidened(const fs::path& disk, const OpenFolder& root, GuestDiskIndex& index,
                          GuestDiskWidenedNotes& keeper, const std::function<void()>& progress) {
    const std::vector<GuestDiskWidenedEntry> entries = recordedWidenings(disk);
    // Whatever the walk below opens is recorded beside them.
    keeper.carryFromStart(entries);
    const auto places = placeGuestDiskWidened(root, entries, keeper.asNotes(), progress);
    const auto found = foundIdentities(entries, places);
    bool changed = false;
    std::size_t unmet = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (progress)
            progress();
        const GuestDiskWidenedPlace& place = places[i];
        // The working copy is brought to the disk next, so what was not met keeps the disk's mode
        // and leaves the record with what was.
        if (isUnmet(place) && !found.contains({entries[i].mode.device, entries[i].mode.inode}) &&
            unmet++ < toldAtMost)
            tell(unmetSentence(root.path(), entries[i], place, "The disk's mode for its path stands."));
        if (place.where != GuestDiskWidenedPlace::Where::found)
            continue;
        const auto known = index.find(place.path);
        if (known == index.end() || known->second.type == GuestDiskEntry::Type::link ||
            (place.status.st_mode & 07777) != entries[i].mode.widened ||
            S_ISDIR(place.status.st_mode) != (known->second.type == GuestDiskEntry::Type::folder))
            continue;
        if (known->second.mode != entries[i].mode.before) {
            known->second.mode = entries[i].mode.before;
            changed = true;
        }
    }
    return changed;
}

void putBackGuestDiskWidened(const fs::path& disk, const OpenFolder& root, GuestDiskWidenedNotes& keeper,
                             const std::function<void()>& progress) {
    const std::vector<GuestDiskWidenedEntry> entries = recordedWidenings(disk);
    // Whatever the walk below opens is recorded beside them, so that they outlive a crash in it.
    keeper.carryFromStart(entries);
    const WideningNotes notes = keeper.asNotes();
    const auto places = placeGuestDiskWidened(root, entries, notes, progress);
    // Deepest first, by where they stand now: a folder put back shut is not gone through again.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return places[a].path > places[b].path; });
    std::vector<GuestDiskWidenedEntry> kept;
    const auto keep = [&](const std::string& path, const WidenedMode& mode, const std::string& why) {
        if (kept.size() < toldAtMost)
            tellKeptWidened(disk, root.path(), path, mode, why);
        kept.push_back({path, mode});
    };
    const auto found = foundIdentities(entries, places);
    std::size_t unsure = 0;
    // An entry recorded under several paths or modes (held by several openers) is put back once.
    std::set<std::pair<dev_t, ino_t>> putBack;
    OpenFolderChain folders(root, S_IRUSR | S_IXUSR, {}, notes);
    for (const std::size_t i : order) {
        const GuestDiskWidenedEntry& entry = entries[i];
        const GuestDiskWidenedPlace& place = places[i];
        if (putBack.contains({entry.mode.device, entry.mode.inode}))
            continue;
        if (place.where == GuestDiskWidenedPlace::Where::unknown) {
            keep(entry.path, entry.mode, place.why);
            continue;
        }
        if (isUnmet(place) && found.contains({entry.mode.device, entry.mode.inode}))
            continue;
        // Maybe moved where it is not looked for: a later start may meet it at its path again.
        if (place.where == GuestDiskWidenedPlace::Where::notFound) {
            if (kept.size() < toldAtMost)
                tell(unmetSentence(root.path(), entry, place,
                                   "No entry is given its mode; the record '" +
                                       guestDiskWidenedRecord(disk).string() +
                                       "' keeps it for the next start."));
            kept.push_back(entry);
            continue;
        }
        // No later start tells it better.
        if (place.where == GuestDiskWidenedPlace::Where::unsure) {
            if (unsure++ < toldAtMost)
                tell(unmetSentence(root.path(), entry, place, "It keeps the mode it has."));
            continue;
        }
        // Deleted since: what stands at its path now is another entry, whose mode is its own; and
        // a mode other than the widened one is the guest's own by now.
        if (place.where == GuestDiskWidenedPlace::Where::gone ||
            (place.status.st_mode & 07777) != entry.mode.widened)
            continue;
        const auto [folderPath, name] = OpenFolderChain::split(place.path);
        const OpenFolder* folder = folders.folder(folderPath);
        // False with errno 0: another mode by now, the guest's own.
        if (folder && entry.mode.putBackAt(folder->descriptor(), std::string(name)))
            putBack.insert({entry.mode.device, entry.mode.inode});
        else if (!folder || errno != 0)
            keep(place.path, entry.mode, std::string(std::strerror(errno)) + ".");
    }
    folders.clear();
    if (kept.size() > toldAtMost)
        tell("The record '" + guestDiskWidenedRecord(disk).string() + "' keeps " +
             std::to_string(kept.size() - toldAtMost) +
             " more of the guest's entries whose modes could not be given back.");
    if (const int error = keeper.keepFromStart(std::move(kept)))
        tell("The record '" + guestDiskWidenedRecord(disk).string() + "' cannot be rewritten: " +
             std::strerror(error) + "; the next start looks at its entries again.");
}

}  // namespace pelko::platform
