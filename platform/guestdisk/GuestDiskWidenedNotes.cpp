// Each entry is known by its device and inode, so that one folder noted under two names (a rename)
// or by openers that reached it by different paths is one record.
#include "platform/guestdisk/GuestDiskWidenedNotes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace pelko::platform {

// One opener's hold of an entry: what it noted, and whether it put the entry back yet.
class GuestDiskWidenedNotes::Opener : public WidenedHold {
public:
    Opener(GuestDiskWidenedNotes& keeper, Key key) : keeper(keeper), key(key) {}
    bool putBack(int descriptor, const WidenedMode& mode) override {
        return keeper.putBack(*this, descriptor, mode);
    }

    GuestDiskWidenedNotes& keeper;
    const Key key;
    std::size_t notes = 0;
    bool putBackDone = false;
};

bool GuestDiskWidenedNotes::note(const std::string& path, WidenedMode& mode) {
    const std::lock_guard lock(m_mutex);
    const Key key{mode.device, mode.inode};
    // The same opener noting its entry under a second name (a rename) holds it once.
    auto opener = std::dynamic_pointer_cast<Opener>(mode.hold);
    if (opener && (&opener->keeper != this || opener->key != key))
        return false;
    const auto [found, added] = m_held.try_emplace(key);
    Held& held = found->second;
    const mode_t ownBefore = held.own;
    const std::vector<mode_t> widenedBefore = held.widened;
    const bool settledBefore = held.settled;
    const mode_t modeBefore = mode.before;
    const auto given = [&](mode_t widened) {
        return std::find(held.widened.begin(), held.widened.end(), widened) != held.widened.end();
    };
    if (added) {
        held.own = mode.before;
        held.born = mode.born;
        held.kind = mode.kind;
        held.handle = mode.handle;
    } else if (!opener) {
        // Met as the openers left it, the entry keeps the mode from before the first; met with a
        // mode none of them gave it, someone else (the guest) gave it that one, its own now.
        if (mode.before == held.own || given(mode.before)) {
            mode.before = held.own;
        } else {
            held.own = mode.before;
            held.widened.clear();
        }
    }
    if (!given(mode.widened))
        held.widened.push_back(mode.widened);
    held.settled = false;
    std::shared_ptr<Opener> newOpener;
    if (!opener)
        newOpener = std::make_shared<Opener>(*this, key);
    Opener& noting = opener ? *opener : *newOpener;
    ++noting.notes;
    ++held.notes;
    if (!noting.putBackDone)
        ++held.holding;
    ++held.paths[path];
    const auto noted = m_paths.emplace(path, key);
    if (writeRecord() == 0) {
        if (newOpener)
            mode.hold = std::move(newOpener);
        return true;
    }
    m_paths.erase(noted);
    if (--held.paths[path] == 0)
        held.paths.erase(path);
    --noting.notes;
    --held.notes;
    if (!noting.putBackDone)
        --held.holding;
    mode.before = modeBefore;
    if (added) {
        m_held.erase(found);
    } else {
        held.own = ownBefore;
        held.widened = widenedBefore;
        held.settled = settledBefore;
    }
    return false;
}

bool GuestDiskWidenedNotes::putBack(Opener& opener, int descriptor, const WidenedMode& mode) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_held.find(opener.key);
    if (found == m_held.end()) {
        // Every note of it forgotten already: this opener is the only one left.
        WidenedMode alone = mode;
        alone.hold.reset();
        return alone.putBack(descriptor);
    }
    Held& held = found->second;
    if (!opener.putBackDone) {
        opener.putBackDone = true;
        held.holding -= std::min(held.holding, opener.notes);
    }
    if (held.holding == 0)
        return restore(opener.key, held, descriptor);
    // Others still hold it: the last one done puts it back, through this descriptor if it has none.
    if (!held.kept)
        held.kept = UniqueFd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    return false;
}

bool GuestDiskWidenedNotes::restore(const Key& key, Held& held, int descriptor) {
    struct stat status {};
    if (held.settled || ::fstat(descriptor, &status) != 0 || status.st_dev != key.first ||
        status.st_ino != key.second)
        return false;
    held.settled = true;
    held.kept.reset();
    const mode_t now = status.st_mode & 07777;
    if (std::find(held.widened.begin(), held.widened.end(), now) == held.widened.end())
        return false;
    return ::fchmod(descriptor, held.own) == 0;
}

void GuestDiskWidenedNotes::forget(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    const auto noted = m_paths.find(path);
    if (noted == m_paths.end())
        return;
    const Key key = noted->second;
    m_paths.erase(noted);
    if (const auto found = m_held.find(key); found != m_held.end()) {
        Held& held = found->second;
        if (const auto at = held.paths.find(path); at != held.paths.end() && --at->second == 0)
            held.paths.erase(at);
        if (--held.notes == 0) {
            if (held.kept)
                restore(key, held, held.kept.get());
            m_held.erase(found);
        }
    }
    if (m_held.empty())
        writeGuestDiskWidened(m_disk, m_fromStart);
}

void GuestDiskWidenedNotes::carryFromStart(std::vector<GuestDiskWidenedEntry> entries) {
    const std::lock_guard lock(m_mutex);
    m_fromStart = std::move(entries);
}

int GuestDiskWidenedNotes::keepFromStart(std::vector<GuestDiskWidenedEntry> entries) {
    const std::lock_guard lock(m_mutex);
    m_fromStart = std::move(entries);
    return writeRecord();
}

int GuestDiskWidenedNotes::writeRecord() const {
    // Each path the entry was noted by, with each mode it may have now.
    std::vector<GuestDiskWidenedEntry> entries = m_fromStart;
    for (const auto& [key, held] : m_held)
        for (const auto& [path, notes] : held.paths)
            for (const mode_t widened : held.widened)
                entries.push_back(
                    {path, {key.first, key.second, held.own, widened, held.born, held.kind, held.handle}});
    return writeGuestDiskWidened(m_disk, entries);
}

WideningNotes GuestDiskWidenedNotes::asNotes() {
    return {[this](const std::string& path, WidenedMode& mode) { return note(path, mode); },
            [this](const std::string& path) { forget(path); }};
}

}  // namespace pelko::platform
