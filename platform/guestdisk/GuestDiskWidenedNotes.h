#pragma once
// The one keeper of ".disk.img.widened" while the guest runs: whoever opens a shut entry of the
// working copy for a moment (a commit reading it, the watcher setting a watch on it, the agent
// deleting, moving or copying it) notes it here before its mode changes and forgets it once done,
// so the record names every entry open at any moment, whoever opened it, and a crash leaves the
// guest's modes known to the next start. The guest's commits and watches are made one at a time on
// its writer's thread, but the agent opens shut folders on its own threads: each note and forget
// is whole, and an entry several hold at once is one record, of the mode it had before the first
// opener, kept from that first opening until the last opener is done; the put-backs go through
// here, so that whichever comes last gives the entry that mode.

#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedMode.h"
#include "platform/guestdisk/GuestDiskWidenedRecord.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelko::platform {

class GuestDiskWidenedNotes {
public:
    explicit GuestDiskWidenedNotes(std::filesystem::path disk) : m_disk(std::move(disk)) {}
    GuestDiskWidenedNotes(const GuestDiskWidenedNotes&) = delete;
    GuestDiskWidenedNotes& operator=(const GuestDiskWidenedNotes&) = delete;

    // Records the entry at the relative path `path` as widened to `mode.widened`, with every entry
    // open now, written and flushed before it returns, and gives `mode` the hold its put-back goes
    // through. An entry others hold already keeps the mode it had before the first of them:
    // `mode.before` becomes that one. False when the record cannot be written: the entry is then
    // to stay shut, and `mode` is as it was.
    bool note(const std::string& path, WidenedMode& mode);
    // The opener that noted the entry at `path` is done with it (its mode is back, left to others
    // who still hold it, or someone else's by now). The last one done with an entry gives it its
    // mode from before where a put-back was left to it. The record keeps the entry until the next
    // entry is noted or none is left open: a start meets it no longer widened, or widened again by
    // the guest since, which a crash loses with the guest's last changes anyway.
    void forget(const std::string& path);
    // The entries of the record a start goes through, which the record holds already: kept in it
    // beside every entry opened meanwhile, so that a crash leaves them known.
    void carryFromStart(std::vector<GuestDiskWidenedEntry> entries);
    // The entries a start could not give their modes back, written into the record now and kept
    // in it beside every entry open, whatever is noted and forgotten, until the next start gives
    // others. 0 or the error number of the write.
    int keepFromStart(std::vector<GuestDiskWidenedEntry> entries);
    // The same as the notes an opener takes (note before, forget after), by paths from the working
    // copy's top; this keeper outlives them.
    WideningNotes asNotes();

private:
    class Opener;
    using Key = std::pair<dev_t, ino_t>;
    // An entry open to this user, however many hold it.
    struct Held {
        // Its mode before the first opener, and every mode openers gave it since: it has one of
        // them until the last put-back.
        mode_t own = 0;
        std::vector<mode_t> widened;
        // When it was made, its kind and its file system's handle, as the first opener met it.
        std::uint64_t born = 0;
        mode_t kind = 0;
        std::string handle;
        // The notes taken of it and not forgotten, by path, and of those the ones whose openers
        // have not put it back yet.
        std::map<std::string, std::size_t> paths;
        std::size_t notes = 0;
        std::size_t holding = 0;
        // A descriptor of it from a put-back left to others, for the last one done to put the mode
        // back through when it did not put it back itself.
        UniqueFd kept;
        // Its mode is settled: put back, or found changed by someone else.
        bool settled = false;
    };

    bool putBack(Opener& opener, int descriptor, const WidenedMode& mode);
    // Gives the entry open as `descriptor` its own mode when it still has one the openers gave it.
    static bool restore(const Key& key, Held& held, int descriptor);
    int writeRecord() const;

    std::filesystem::path m_disk;
    std::mutex m_mutex;
    std::map<Key, Held> m_held;
    // Each path noted and not forgotten, with the entry noted there.
    std::multimap<std::string, Key> m_paths;
    std::vector<GuestDiskWidenedEntry> m_fromStart;
};

}  // namespace pelko::platform
